// vel_vm_code_analyzer: the code listing and the instruction-sequence statistics.
#include "lang/vm/vm_analyzer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "lang/compiler/symtab.h"
#include "lang/vm/vm_opcodes.h"

namespace {

// The statistics look back over the last eight instructions.
constexpr uint32_t RING_ENTRIES = 8;
constexpr size_t NAME_BYTES = 64;
constexpr size_t TEXT_BYTES = 512;
// Many buckets, so that counting stays fast even for large programs.
constexpr uint64_t STATS_BUCKETS = 393241;
// Kind of the counting symbols: plain integers.
constexpr int32_t COUNT_KIND = 2;
// The report ends with the first sequence counted this often or less: the
// rare ones say nothing about what is worth optimising.
constexpr int32_t REPORT_LAST_COUNT = 99;

// The name of a word's opcode. Words with a code above the last opcode act
// as NOP in the interpreter but occur only in damaged code, so they are
// shown apart rather than as NOP.
void word_name(uint32_t word, char *name)
{
    const uint32_t op = vel_op_code(word);
    if (op < VEL_OPCODES_NUM)
        std::snprintf(name, NAME_BYTES, "%s", vel_vm_opcode_names[op]);
    else
        std::snprintf(name, NAME_BYTES, "UNKNOWN_%u", (unsigned)op);
}

bool has_operand_word(uint32_t word)
{
    const uint32_t op = vel_op_code(word);
    return op < VEL_OPCODES_NUM && vel_vm_opcode_operands[op] == VEL_OPERAND_WORD;
}

// Appends src to the text of *len bytes, never past the buffer.
void append(char *text, size_t *len, const char *src)
{
    while (*src && *len + 1 < TEXT_BYTES)
        text[(*len)++] = *src++;
    text[*len] = 0;
}

struct stats {
    char *ring; // RING_ENTRIES names of NAME_BYTES each, all empty at first
    char *text;
    vel_symtab table;
    uint32_t counter;
};

bool stats_start(stats *s)
{
    s->ring = static_cast<char *>(bmem_new(RING_ENTRIES * NAME_BYTES, "vel_vm_code_analyzer"));
    s->text = static_cast<char *>(bmem_new(TEXT_BYTES, "vel_vm_code_analyzer"));
    s->table.size = 0;
    s->table.buckets = nullptr;
    s->counter = 0;
    if (!s->ring || !s->text) return false;
    std::memset(s->ring, 0, RING_ENTRIES * NAME_BYTES);
    vel_symtab_init(STATS_BUCKETS, &s->table);
    return s->table.buckets != nullptr;
}

void stats_stop(stats *s)
{
    bmem_free(s->ring);
    bmem_free(s->text);
    if (s->table.buckets) vel_symtab_deinit(&s->table);
}

// Counts the sequences that begin seven instructions before this one: the
// text grows from the oldest ring entry towards the newest, and every
// prefix is one sequence. Before eight instructions have been seen the
// oldest entries are empty names.
void stats_count(stats *s, const char *name)
{
    std::snprintf(s->ring + (s->counter % RING_ENTRIES) * NAME_BYTES, NAME_BYTES, "%s", name);
    size_t len = 0;
    s->text[0] = 0;
    for (uint32_t k = 1; k <= RING_ENTRIES; k++) {
        append(s->text, &len, s->ring + ((s->counter + k) % RING_ENTRIES) * NAME_BYTES);
        append(s->text, &len, "  ");
        uint8_t created = 0;
        vel_sym *sym = vel_symtab_lookup(s->text, -1, 1, COUNT_KIND, 1, &created, 0.0f, &s->table);
        if (sym && !created) sym->value.i++;
    }
    s->counter++;
}

struct sequence {
    const char *text;
    int32_t count;
    uint32_t order; // position in the table's listing
};

// Most frequent first; equal counts keep the table's order.
bool more_frequent(const sequence &a, const sequence &b)
{
    if (a.count != b.count) return a.count > b.count;
    return a.order < b.order;
}

void stats_report(stats *s)
{
    log_printf("Velmoran code statistics:\n");
    vel_symtab_list_entry *list = vel_symtab_get_list(&s->table);
    const uint64_t n = list ? bmem_get_size(list) / sizeof(vel_symtab_list_entry) : 0;
    log_printf("Total items: %d\n", (int)n);
    if (n == 0) {
        bmem_free(list);
        return;
    }
    sequence *seq = bmem_new_array<sequence>(n, "vel_vm_code_analyzer");
    if (seq) {
        for (uint64_t i = 0; i < n; i++)
            seq[i] = sequence{list[i].name, list[i].value.i, (uint32_t)i};
        std::sort(seq, seq + n, more_frequent);
        for (uint64_t i = 0; i < n; i++) {
            log_printf("%d: %s\n", (int)seq[i].count, seq[i].text);
            if (seq[i].count <= REPORT_LAST_COUNT) break;
        }
        bmem_free(seq);
    }
    bmem_free(list);
}

} // namespace

int32_t vel_vm_code_analyzer(uint32_t flags, vel_vm *vm)
{
    if (!vm || !vm->code) return 0;
    stats s;
    bool counting = (flags & VEL_ANALYZER_STATS) != 0;
    if (counting && !stats_start(&s)) {
        // Without its buffers the analyzer still lists; the report is left out.
        stats_stop(&s);
        counting = false;
        log_printf("vel_vm_code_analyzer: no memory for the statistics\n");
    }

    char name[NAME_BYTES];
    for (size_t pc = 0; pc < vm->code_size;) {
        const uint32_t word = vm->code[pc];
        word_name(word, name);
        if (flags & VEL_ANALYZER_INDEXES) log_printf("%d: ", (int)pc);
        if (flags & VEL_ANALYZER_NAMES)
            log_printf("%s \n", name);
        else if (flags & VEL_ANALYZER_INDEXES)
            log_printf("\n");
        if (counting) stats_count(&s, name);
        pc += has_operand_word(word) ? 2 : 1;
    }

    if (counting) {
        stats_report(&s);
        stats_stop(&s);
    }
    return 0;
}
