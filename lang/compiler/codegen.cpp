// compile_tree, resolve_jumps: code generation from the folded syntax tree
// into the VM's code buffer, with the second pass over forward jumps.
//
// Every node's operands come before its own words, so each expression
// leaves one value on the stack and each statement leaves it as it was.
// A block that is jumped over reserves its jump slot before its content and
// rewrites it once the content's length is known; only the forward jumps of
// break and continue wait for resolve_jumps.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "lang/compiler/compiler.h"
#include "lang/vm/vm_interp.h"

namespace {

// The largest distance a signed 26-bit immediate holds, in either direction.
constexpr int64_t SIMM_MAX = 33554431;

bool fits_simm(int64_t v)
{
    return v >= -SIMM_MAX && v <= SIMM_MAX;
}

void put(uint32_t word)
{
    vel_vm_put_opcode(word, vel_compiler_state->vm);
}

void put_op(uint32_t op, int32_t imm)
{
    put(vel_op_make(op, imm));
}

int64_t code_pos()
{
    return (int64_t)vel_compiler_state->vm->code_pos;
}

void set_code_pos(int64_t pos)
{
    vel_compiler_state->vm->code_pos = (size_t)pos;
}

// Fills a jump slot with NOPs up to its end.
void pad_slot(int64_t slot)
{
    while (code_pos() < slot + vel_compiler_state->jump_size)
        put(OPCODE_NOP);
}

// Appends an entry to the held messages of the current pass; false when
// there is no memory for it (the caller then says it at once).
bool hold(char tag, const char *text)
{
    vel_code_stream *st = &vel_compiler_state->stream;
    const int pass = st->resolving ? 1 : 0;
    const uint64_t n = std::strlen(text) + 2;
    const uint64_t room = st->held[pass] ? bmem_get_size(st->held[pass]) : 0;
    if (st->held_len[pass] + n > room) {
        const uint64_t want = (st->held_len[pass] + n) * 2 + 64;
        char *grown = static_cast<char *>(st->held[pass] ? bmem_resize(st->held[pass], want)
                                                         : bmem_new(want, "compile_tree"));
        if (!grown) return false;
        st->held[pass] = grown;
    }
    char *at = st->held[pass] + st->held_len[pass];
    at[0] = tag;
    std::memcpy(at + 1, text, n - 1);
    st->held_len[pass] += n;
    return true;
}

// A log line of generation: written now, or held while statements are
// generated during the parse.
void code_log(const char *text)
{
    if (vel_compiler_state->stream.on && hold('L', text)) return;
    log_printf("%s", text);
}

// Code the VM cannot run as written: reported once as a compile error, and
// the driver fails the compilation. While statements are generated during
// the parse, every occurrence is held; the first of them in the order of a
// whole tree's generation is reported.
void code_too_long()
{
    vel_compiler *c = vel_compiler_state;
    if (c->stream.on && hold('E', "")) {
        c->code_error = 1;
        return;
    }
    if (!c->code_error) vel_compile_error("code block is too long");
    c->code_error = 1;
}

// The distance is logged as it is known; the line break is a line of its
// own so that the message keeps its text.
void log_jump_too_far(int64_t d)
{
    char text[48];
    std::snprintf(text, sizeof text, "JMP is too far! %d", (int32_t)d);
    code_log(text);
    code_log("\n");
}

// Notes a word or a variable that holds a code address while the code
// written so far may still move by one word; false without memory.
template <typename T> bool note_address(T **list, int32_t *num, T value)
{
    vel_code_stream *st = &vel_compiler_state->stream;
    if (!st->on || st->reserved) return true;
    const uint64_t room = *list ? bmem_get_size(*list) / sizeof(T) : 0;
    if ((uint64_t)*num >= room) {
        const uint64_t want = (room * 2 + 16) * sizeof(T);
        T *grown = static_cast<T *>(*list ? bmem_resize(*list, want) : bmem_new(want, "compile_tree"));
        if (!grown) {
            code_log("compile_tree: not enough memory for the address list\n");
            code_too_long();
            return false;
        }
        *list = grown;
    }
    (*list)[(*num)++] = value;
    return true;
}

// A tagged code address for a word index; the index has 28 bits.
bool code_address(int64_t index, uint32_t *out)
{
    if (index < 0 || index > (int64_t)VEL_CODE_ADDR_INDEX_MASK) {
        code_too_long();
        return false;
    }
    *out = VEL_CODE_ADDR_TAG | (uint32_t)index;
    return true;
}

// Gives a label or function variable its code address before the program
// starts.
void set_variable_address(int32_t var, int64_t index)
{
    vel_vm *vm = vel_compiler_state->vm;
    uint32_t addr;
    if (!code_address(index, &addr)) return;
    if (var < 0 || (size_t)var >= vm->vars_num || !vm->var_values) return;
    vel_code_stream *st = &vel_compiler_state->stream;
    note_address(&st->address_vars, &st->address_vars_num, var);
    vm->var_values[var].raw = 0;
    vm->var_values[var].u = addr;
    vm->var_types[var] = VEL_TYPE_INT;
}

void add_fixup(tree_node *jump)
{
    vel_compiler *c = vel_compiler_state;
    const uint64_t room = c->fixups ? bmem_get_size(c->fixups) / sizeof(tree_node *) : 0;
    if ((uint64_t)c->fixups_num >= room) {
        const uint64_t grown_room = c->fixups ? room + 8 : 1;
        tree_node **grown = (tree_node **)bmem_resize(c->fixups, grown_room * sizeof(tree_node *));
        if (!grown) {
            // Without its entry the jump would stay a NOP: the program
            // cannot be generated correctly.
            code_log("compile_tree: not enough memory for the jump list\n");
            code_too_long();
            return;
        }
        c->fixups = grown;
    }
    c->fixups[c->fixups_num++] = jump;
}

// A break or continue whose target is not placed yet: its slot is filled by
// resolve_jumps, and holds NOPs until then.
void emit_forward_jump(tree_node *jump)
{
    const int64_t slot = code_pos();
    pad_slot(slot);
    add_fixup(jump);
}

bool has_jump_slot(const tree_node *n)
{
    return n->kind == NODE_BLOCK && (n->flags & (BLOCK_JUMP_OVER | BLOCK_JUMP_IF_FALSE));
}

// The two-dimensional index of an element access.
bool is_2d_index(const tree_node *index)
{
    return index && index->kind == NODE_EMPTY && index->count == 2;
}

int32_t argument_count(const tree_node *call)
{
    const tree_node *args = call->count > 0 ? call->children[0] : nullptr;
    return args ? args->count : 0;
}

void begin_node(tree_node *n)
{
    n->start = code_pos();
    if (has_jump_slot(n)) pad_slot(n->start);
}

// The jump slot at the block's start is rewritten now that its end is known.
void patch_block_slot(tree_node *n)
{
    vel_compiler *c = vel_compiler_state;
    const int64_t end = code_pos();
    int64_t d = end - n->start;
    if (n->flags & BLOCK_JUMP_FURTHER) d += c->jump_size;
    if (!fits_simm(d)) {
        code_too_long();
        return;
    }
    set_code_pos(n->start);
    put_op(n->flags & BLOCK_JUMP_IF_FALSE ? OPCODE_JMP_IF_FALSE_i : OPCODE_JMP_i, (int32_t)d);
    pad_slot(n->start);
    set_code_pos(end);
}

void finish_node(tree_node *n)
{
    vel_compiler *c = vel_compiler_state;
    vel_vm *vm = c->vm;
    switch (n->kind) {
    case NODE_BLOCK:
        if (has_jump_slot(n)) patch_block_slot(n);
        if (n->flags & BLOCK_PUSH_ADDR) {
            uint32_t addr;
            if (code_address(n->start + c->jump_size, &addr)) {
                // A tagged address never fits the immediate: its operand
                // word follows the PUSH_I.
                vel_code_stream *st = &c->stream;
                note_address(&st->address_words, &st->address_words_num, code_pos() + 1);
                emit_push_int((int32_t)addr);
            }
        }
        break;
    case NODE_INT:
        emit_push_int(n->value.i);
        break;
    case NODE_FLOAT:
        put(OPCODE_PUSH_F);
        vel_vm_put_opcode_float(n->value.f, vm);
        break;
    case NODE_LOAD_VAR:
        put_op(OPCODE_PUSH_v, n->value.i);
        break;
    case NODE_HALT:
        put(OPCODE_HALT);
        break;
    case NODE_LABEL:
        set_variable_address(n->value.i, code_pos());
        break;
    case NODE_FN_LABEL: {
        const tree_node *ref = n->count > 0 ? n->children[0] : nullptr;
        const tree_node *fn = ref ? ref->value.target : nullptr;
        if (fn) set_variable_address(n->value.i, fn->start + c->jump_size);
        break;
    }
    case NODE_GO:
        put(OPCODE_GO);
        break;
    case NODE_CONTINUE:
    case NODE_BREAK: {
        const tree_node *target = n->value.target;
        const int64_t dest = !target ? 0 : n->kind == NODE_CONTINUE ? target->start : target->end;
        if (dest == 0)
            emit_forward_jump(n);
        else
            emit_jump_to(dest);
        break;
    }
    case NODE_SAVE_VAR:
        put_op(OPCODE_SAVE_TO_VAR_v, n->value.i);
        break;
    case NODE_SAVE_PROP:
        put(OPCODE_SAVE_TO_PROP_I);
        vel_vm_put_opcode_int(n->value.i, vm);
        break;
    case NODE_LOAD_PROP:
        put(OPCODE_LOAD_FROM_PROP_I);
        vel_vm_put_opcode_int(n->value.i, vm);
        break;
    case NODE_SAVE_MEM:
        put(is_2d_index(n->count > 1 ? n->children[1] : nullptr) ? OPCODE_SAVE_TO_MEM_2D
                                                                 : OPCODE_SAVE_TO_MEM);
        break;
    case NODE_LOAD_MEM:
        put(is_2d_index(n->count > 1 ? n->children[1] : nullptr) ? OPCODE_LOAD_FROM_MEM_2D
                                                                 : OPCODE_LOAD_FROM_MEM);
        break;
    case NODE_SAVE_LOCAL:
        put_op(OPCODE_SAVE_TO_STACKFRAME_i, n->value.i);
        break;
    case NODE_LOAD_LOCAL:
        put_op(OPCODE_LOAD_FROM_STACKFRAME_i, n->value.i);
        break;
    case NODE_NEG:
        put(OPCODE_NEG);
        break;
    case NODE_CALL_BUILTIN:
        put(vel_op_make_builtin(OPCODE_CALL_BUILTIN_FN, (uint32_t)n->value.i,
                                (uint32_t)argument_count(n)));
        break;
    case NODE_CALL_BUILTIN_VOID:
        put(vel_op_make_builtin(OPCODE_CALL_BUILTIN_FN_VOID, (uint32_t)n->value.i,
                                (uint32_t)argument_count(n)));
        break;
    case NODE_CALL:
        put_op(OPCODE_CALL_i, argument_count(n));
        break;
    case NODE_CALL_VOID:
        put_op(OPCODE_CALL_i, argument_count(n));
        put_op(OPCODE_INC_SP_i, 1);
        break;
    case NODE_RET_INT:
        if (fits_simm(n->value.i)) {
            put_op(OPCODE_RET_i, n->value.i);
        } else {
            put(OPCODE_RET_I);
            vel_vm_put_opcode_int(n->value.i, vm);
        }
        break;
    case NODE_RET:
        put(OPCODE_RET);
        break;
    case NODE_RESERVE:
        put_op(OPCODE_INC_SP_i, n->value.i);
        break;
    default:
        // The binary operators map onto their opcodes in the same order.
        if (n->kind >= NODE_BINARY_FIRST && n->kind <= NODE_BINARY_LAST)
            put((uint32_t)(n->kind + NODE_TO_OPCODE));
        break;
    }
    n->end = code_pos();
}

struct walk_frame {
    tree_node *node;
    int32_t next_child;
};

}  // namespace

void emit_push_int(int32_t value)
{
    vel_vm *vm = vel_compiler_state->vm;
    if (fits_simm(value)) {
        put_op(OPCODE_PUSH_i, value);
    } else {
        put(OPCODE_PUSH_I);
        vel_vm_put_opcode_int(value, vm);
    }
}

void emit_jump_to(int64_t target)
{
    const int64_t p = code_pos();
    const int64_t d = target - p;
    if (fits_simm(d)) {
        put_op(OPCODE_JMP_i, (int32_t)d);
    } else {
        // A jump that cannot be encoded would leave the program running
        // straight on, so the compilation fails rather than produce it.
        log_jump_too_far(d);
        code_too_long();
    }
    pad_slot(p);
}

// One walk over the tree; the stack of open nodes is kept explicitly, since a
// long chain of operators makes a tree deeper than the machine stack allows.
void compile_tree(tree_node *root)
{
    if (!root) return;
    walk_frame local[WALK_LOCAL_FRAMES];
    walk_frame *stack = local;
    uint64_t cap = WALK_LOCAL_FRAMES;
    uint64_t depth = 1;
    stack[0] = {root, 0};
    begin_node(root);
    while (depth > 0) {
        walk_frame *top = &stack[depth - 1];
        tree_node *n = top->node;
        if (top->next_child < n->count) {
            tree_node *child = n->children[top->next_child++];
            if (!child) continue;
            if (child->count == 0) {
                // A leaf is begun and finished at once, without a frame.
                begin_node(child);
                finish_node(child);
                continue;
            }
            if (!walk_room(&stack, &cap, local, depth)) {
                code_log("compile_tree: not enough memory\n");
                code_too_long();
                break;
            }
            stack[depth++] = {child, 0};
            begin_node(child);
            continue;
        }
        finish_node(n);
        depth--;
    }
    walk_release(stack, local);
}

void resolve_jumps()
{
    vel_compiler *c = vel_compiler_state;
    for (int32_t i = 0; i < c->fixups_num; i++) {
        tree_node *jump = c->fixups[i];
        const tree_node *target = jump->value.target;
        if (!target) continue;
        const int64_t dest = jump->kind == NODE_CONTINUE ? target->start : target->end;
        const int64_t saved = code_pos();
        const int64_t slot = jump->start;
        const int64_t d = dest - slot;
        set_code_pos(slot);
        if (fits_simm(d)) {
            put_op(OPCODE_JMP_i, (int32_t)d);
        } else {
            log_jump_too_far(d);
            code_too_long();
        }
        pad_slot(slot);
        set_code_pos(saved);
    }
}

namespace {

// Once the code cannot move any more, its addresses need no notes.
void free_address_notes(vel_code_stream *st)
{
    bmem_free(st->address_words);
    bmem_free(st->address_vars);
    st->address_words = nullptr;
    st->address_vars = nullptr;
    st->address_words_num = 0;
    st->address_vars_num = 0;
}

int32_t top_level_locals(const vel_compiler *c)
{
    return c->scopes && c->scope == 0 ? c->scopes[0].locals_num : 0;
}

// Moves the code after word 0 by one word and makes word 1 the top level's
// reserve word (its count is written at the end): the code a whole tree
// would have had. The noted words and variables get the moved addresses.
void reserve_top_level_word(vel_compiler *c)
{
    vel_code_stream *st = &c->stream;
    vel_vm *vm = c->vm;
    st->reserved = 1;
    const int64_t end = code_pos();
    put(OPCODE_NOP);
    if (code_pos() != end + 1 || end < 1) {
        code_log("compile_tree: not enough memory\n");
        code_too_long();
        return;
    }
    std::memmove(vm->code + 2, vm->code + 1, (size_t)(end - 1) * sizeof(uint32_t));
    vm->code[1] = vel_op_make(OPCODE_INC_SP_i, 0);
    uint32_t addr;
    for (int32_t i = 0; i < st->address_words_num; i++) {
        const int64_t w = st->address_words[i] + 1;
        if (code_address((int64_t)(vm->code[w] & VEL_CODE_ADDR_INDEX_MASK) + 1, &addr))
            vm->code[w] = addr;
    }
    for (int32_t i = 0; i < st->address_vars_num; i++) {
        const int32_t v = st->address_vars[i];
        if (code_address((int64_t)(vm->var_values[v].u & VEL_CODE_ADDR_INDEX_MASK) + 1, &addr))
            vm->var_values[v].u = addr;
    }
    free_address_notes(st);
}

}  // namespace

void code_stream_start(vel_compiler *c)
{
    c->stream.on = 1;
    // Everything the pool holds now (the root) outlives the statements.
    tree_pool_mark(c);
}

void code_stream_statement(tree_node *s, vel_compiler *c)
{
    if (!c->stream.reserved && top_level_locals(c) > 0) reserve_top_level_word(c);
    optimize_tree(s);
    compile_tree(s);
    // Every break and continue of a statement jumps inside it.
    c->stream.resolving = 1;
    resolve_jumps();
    c->stream.resolving = 0;
    c->fixups_num = 0;
    if (c->pool)
        tree_pool_rewind(c);
    else
        remove_tree(s);
}

void code_stream_finish(int32_t top_locals, vel_compiler *c)
{
    vel_code_stream *st = &c->stream;
    if (top_locals > 0) {
        if (!st->reserved) reserve_top_level_word(c);
        if (c->vm->code_size > 1) c->vm->code[1] = vel_op_make(OPCODE_INC_SP_i, -top_locals);
    }
    // What was held is said in the order of a whole tree's generation:
    // all of generation's messages, then those of the second pass.
    st->on = 0;
    bool reported = false;
    for (int pass = 0; pass < 2; pass++) {
        for (uint64_t i = 0; i < st->held_len[pass];) {
            const char tag = st->held[pass][i];
            const char *text = st->held[pass] + i + 1;
            if (tag == 'L') {
                log_printf("%s", text);
            } else if (!reported) {
                reported = true;
                vel_compile_error("code block is too long");
            }
            i += std::strlen(text) + 2;
        }
    }
}

void code_stream_free(vel_compiler *c)
{
    vel_code_stream *st = &c->stream;
    free_address_notes(st);
    bmem_free(st->held[0]);
    bmem_free(st->held[1]);
    std::memset(st, 0, sizeof *st);
}
