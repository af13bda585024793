// Tests of the compiled-code file: the exact bytes written, the round trip,
// and the refusal of short and damaged files without a trace in the VM.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "engine/base/fs.h"
#include "engine/base/mem.h"
#include "lang/compiler/compiler.h"
#include "lang/vm/vm.h"
#include "lang/vm/vm_code_file.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_gfx.h"
#include "lang/vm/vm_interp.h"
#include "lang/vm/vm_log.h"
#include "lang/vm/vm_opcodes.h"
#include "tests/support/test_support.h"

namespace {

// Little-endian bytes written field by field, the way the file is laid out.
struct byte_writer {
    // Grows by one field at a time, so its length is the file offset of the next field, which is
    // what pos() reports to sample_layout.
    std::string bytes;
    void u8(uint8_t v) { bytes.push_back((char)v); }
    // Sends the low byte first through u8, so 0x03050000 becomes the bytes 00 00 05 03 whatever
    // the byte order of the host.
    void u32(uint32_t v)
    {
        for (int i = 0; i < 4; i++)
            u8((uint8_t)(v >> (8 * i)));
    }
    // The cast keeps the two's complement bits, so -1 becomes FF FF FF FF.
    void i32(int32_t v) { u32((uint32_t)v); }
    // With n 0 nothing is appended; expected_file relies on this for unnamed variables, where p is
    // null.
    void raw(const void *p, size_t n) { bytes.append(static_cast<const char *>(p), n); }
    size_t pos() const { return bytes.size(); }
};

// Overwrites four bytes in place, low byte first. The length stays the same, so the offsets in a
// sample_layout remain valid after a patch. The caller must keep at + 4 within the string, as
// nothing is checked here.
void put_u32_at(std::string &bytes, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        bytes[at + i] = (char)(uint8_t)(v >> (8 * i));
}

// Gives the bits of f, not its value rounded to an integer: 1.5f gives 0x3FC00000. The sample
// needs this because ints and floats share one 32-bit field in the file.
uint32_t float_bits(float f)
{
    uint32_t u;
    // Copying the bytes avoids reading a float through a pointer to an integer, which the language
    // leaves undefined.
    std::memcpy(&u, &f, 4);
    return u;
}

// ---------------------------------------------------------------------------
// The sample: a small hand-made VM with every kind of thing the file holds.

struct sample_var {
    size_t index;
    // The raw 32 bits of the value; for a float variable these come from float_bits.
    uint32_t value;
    uint8_t type;
    // Null for a variable without a name, which the file shows as a name length of 0.
    const char *name;
};

struct sample_container {
    int32_t type;
    int32_t flags;
    int32_t xsize;
    int32_t ysize;
    // Only the low three bytes reach the file, so a sample key must leave its top byte zero to
    // survive a round trip.
    uint32_t key;
    int32_t alpha;
};

// None of the tests runs these words. They carry high bits and distinct bytes so that a wrong byte
// order or a sign error shows; the OPCODE_HALT at index 0 is where halt_addr points.
constexpr uint32_t SAMPLE_CODE[] = {OPCODE_HALT, 0x12345678u, 0xA0000001u, 0xFFFFFFFFu,
                                    OPCODE_RET_i};
// One more than the highest index in sample_vars, 135. The first 133 are the fixed variables, so
// 133 to 135 are the sample's own.
constexpr size_t SAMPLE_VARS = 136;
// Hash of "width" for 53 buckets: h = h * 31 + byte over "width", then mod 53.
uint32_t width_hash()
{
    // Unsigned, so a longer name would wrap instead of overflowing. For "width" the sum reaches
    // 113126854 without wrapping.
    uint32_t h = 0;
    for (const char *p = "width"; *p; p++)
        h = h * 31 + (uint8_t)*p;
    // 113126854 mod 53 is 50. As this is already a bucket number, loading leaves it alone and the
    // round trip can compare it bit for bit.
    return h % 53;
}

// Lists just the variables that differ from zero; the indexes left out keep value 0, type byte 0
// and no name. make_sample and expected_file both read this list, so a new entry reaches the VM
// and the expected bytes together.
std::vector<sample_var> sample_vars()
{
    return {
        {65, (uint32_t)-7, VEL_TYPE_INT, "A"},
        {VEL_VAR_WINDOW_XSIZE, 16, VEL_TYPE_INT, "WINDOW_XSIZE"},
        {VEL_VAR_UI_SCALE, float_bits(0.0f), VEL_TYPE_FLOAT, nullptr},
        {133, 42, VEL_TYPE_INT, "count"},
        {134, float_bits(1.5f), VEL_TYPE_FLOAT, "ratio"},
        {135, width_hash(), VEL_TYPE_INT, ".width"},
    };
}

// Containers 0..7 in the order they are made; the five system-information
// containers follow as 8..12, so they are the last records of the file.
const sample_container SAMPLE_CONTAINERS[] = {
    {VEL_INT32, CFLAG_SYSTEM, 4, 3, 0, -1},                                    // 0 screen
    {VEL_INT32, CFLAG_SYSTEM | CFLAG_KEY, 8, 8, 0x00112233u, -1},              // 1 font
    {VEL_INT32, CFLAG_SYSTEM, 16, 1, 0, -1},                                   // 2 event container
    {VEL_INT8, 0, 5, 1, 0, -1},                                                // 3 "hello"
    {VEL_INT16, 0, 3, 2, 0, -1},                                               // 4
    {VEL_INT64, GL_MIN_LINEAR, 2, 1, 0, -1},                                   // 5
    {VEL_FLOAT32, CFLAG_INTERP | CFLAG_GL_NICEST | CFLAG_KEY, 2, 2, 0x00C0FFEEu, 4}, // 6
    {VEL_FLOAT64, 0, 1, 3, 0, -1},                                             // 7
};
// Must match the number of entries in SAMPLE_CONTAINERS, since the loops over that table use it as
// their bound.
constexpr int32_t SAMPLE_OWN_CONTAINERS = 8;
// The 8 containers above plus the 5 system-information ones; it also sizes sample_layout::record.
constexpr int32_t SAMPLE_CONTAINERS_NUM = 13;

// Slot 0 uses container 1 with a 2 x 2 grid, whose four cells exactly hold the codes 32 to 35. A
// last code of 36 is therefore the first one too many, which a damage case uses.
vel_vm_font sample_font(int slot)
{
    if (slot == 0) return {1, 2, 2, 32, 35};
    // A slot that was freed keeps the grid and range of its last font.
    if (slot == 5) return {-1, 16, 16, 200, 455};
    // A font number of -1 marks a free slot; 0 would name container 0.
    return {-1, 0, 0, 0, 0};
}

// Gives byte i of container n, wrapped to 8 bits. Containers 0 to 7 start with different bytes
// (container 4 with 125, container 5 with 156) and neighbouring bytes differ by 7, so swapped
// containers or shifted data cannot compare equal.
uint8_t sample_byte(int32_t n, uint64_t i)
{
    return (uint8_t)(n * 31 + i * 7 + 1);
}

// Expects a VM fresh from vel_vm_init, because the fixed container numbers depend on an empty
// table. A failed ASSERT here returns only from this function; the calling test carries on with a
// half-made VM.
void make_sample(vel_vm *vm)
{
    // A heap block and not a pointer to the constant array, because the VM keeps it and the tests
    // leave its release to vel_vm_deinit.
    vm->code = static_cast<uint32_t *>(bmem_new(sizeof SAMPLE_CODE, "make_sample"));
    std::memcpy(vm->code, SAMPLE_CODE, sizeof SAMPLE_CODE);
    // Both count words, not bytes: 20 / 4 = 5. The position may equal the size, which means just
    // past the last word.
    vm->code_size = vm->code_pos = sizeof SAMPLE_CODE / 4;
    vm->halt_addr = 0;

    // The count has to be set before the call below, which is given nothing but the VM to learn
    // the new size from.
    vm->vars_num = SAMPLE_VARS;
    vel_vm_resize_variables(vm);
    for (const sample_var &v : sample_vars()) {
        // Written through the 32-bit integer view, so the bits of a float arrive unchanged.
        vm->var_values[v.index].u = v.value;
        vm->var_types[v.index] = v.type;
        // The VM gets its own heap copy, since the sample's names are string literals that must
        // not be freed.
        if (v.name) vm->var_names[v.index] = bmem_strdup(v.name);
    }

    for (int32_t n = 0; n < SAMPLE_OWN_CONTAINERS; n++) {
        const sample_container &s = SAMPLE_CONTAINERS[n];
        // The number handed out has to equal the table index, because the screen (0), the font (1)
        // and the event container (2) are named by number further down and in the expected bytes.
        ASSERT_EQ(vel_vm_new_container(-1, s.xsize, s.ysize, s.type, nullptr, vm), n);
        vel_vm_container *c = vel_vm_get_container(n, vm);
        // Assigned as a whole, not combined, so any flags set on creation are dropped and the file
        // must hold exactly s.flags.
        c->flags = s.flags;
        c->key = s.key;
        c->alpha = s.alpha;
        // Elements times element size: container 4 has 3 x 2 = 6 elements of 2 bytes, so 12 bytes
        // are filled.
        const uint64_t bytes = (uint64_t)c->size * vel_vm_element_size(c->type);
        for (uint64_t i = 0; i < bytes; i++)
            static_cast<uint8_t *>(c->data)[i] = sample_byte(n, i);
    }
    // Replaces the pattern in container 3, which has exactly five 1-byte elements and so no room
    // for a terminating zero. expected_file makes the same exception.
    std::memcpy(vel_vm_get_container_data(3, vm), "hello", 5);
    vel_vm_value speed;
    // Clears the whole slot first, as the int set next covers only its lower half.
    speed.raw = 0;
    speed.i = 3;
    // Properties are not stored: the loaded container must come without it.
    vel_vm_set_container_property(6, "speed", -1, VEL_TYPE_INT, speed, vm);

    vel_vm_set_screen(0, vm);
    for (int s = 0; s < VEL_FONT_SLOTS; s++)
        vm->fonts[s] = sample_font(s);
    vm->event_container = 2;
    // Has to come after the eight containers above so that its own five take the numbers 8 to 12;
    // the two checks below confirm the first and the last of them.
    vel_vm_set_systeminfo_containers(vm);
    ASSERT_EQ(vm->os_name_container, 8);
    ASSERT_EQ(vm->temp_path_container, 12);
}

// Offsets of the fields of the sample's file, found while the expected bytes
// are written.
struct sample_layout {
    // Byte offsets from the start of the file. With the 16-byte head and 5 code words, code_size
    // is at 16, code_pos at 40, halt_addr at 44, vars_num at 48 and types at 52.
    size_t code_size, code_pos, halt_addr, vars_num, types;
    // One pair per variable. The length field sits 4 bytes after the value and the name's bytes 4
    // bytes after that; the first value is at 52 + 136 = 188.
    size_t var_value[SAMPLE_VARS], name_len[SAMPLE_VARS];
    size_t screen, fonts, event_container, sysinfo;
    // Where the head of each container's record starts; the damage cases add the field's offset
    // within the head to it.
    size_t record[SAMPLE_CONTAINERS_NUM];
};

// Writes the 24-byte head alone; the caller appends the data. Within the head the number is at 0,
// the type at 4, the flags at 5, xsize at 9, ysize at 13, the key at 17 and alpha at 20.
void write_record(byte_writer &w, int32_t n, const vel_vm_container *c, sample_layout *lay)
{
    lay->record[n] = w.pos();
    w.i32(n);
    w.u8((uint8_t)c->type);
    w.i32(c->flags);
    w.i32(c->xsize);
    w.i32(c->ysize);
    // The key takes three bytes, lowest first, and its top byte is dropped: 0x00C0FFEE becomes EE
    // FF C0.
    w.u8((uint8_t)c->key);
    w.u8((uint8_t)(c->key >> 8));
    w.u8((uint8_t)(c->key >> 16));
    w.i32(c->alpha);
}

// The file the sample must give, built from the sample's description; only
// the system-information texts (paths of this machine) are taken from vm.
std::string expected_file(vel_vm *vm, sample_layout *lay)
{
    // Fills lay as a side effect while the bytes grow, so each offset has to be taken just before
    // its field is written.
    byte_writer w;
    w.raw("VELMCODE", 8);
    // This word and the next, at offsets 8 and 12, can hold other values without changing what is
    // loaded, as file_of_another_version_loads_the_same_way checks.
    w.u32(0x03050000u);
    w.u32(0);
    lay->code_size = w.pos();
    w.u32(sizeof SAMPLE_CODE / 4);
    for (uint32_t word : SAMPLE_CODE)
        w.u32(word);
    lay->code_pos = w.pos();
    w.u32(sizeof SAMPLE_CODE / 4);
    lay->halt_addr = w.pos();
    w.u32(0);
    lay->vars_num = w.pos();
    w.u32(SAMPLE_VARS);

    // Spreads the short list over all 136 indexes. The zero initialisation supplies the value,
    // type byte and null name of those not listed.
    sample_var vars[SAMPLE_VARS] = {};
    for (const sample_var &v : sample_vars())
        vars[v.index] = v;
    lay->types = w.pos();
    // The type bytes form one block ahead of the values, one per variable, so the type of variable
    // i is at types + i.
    for (const sample_var &v : vars)
        w.u8(v.type);
    for (size_t i = 0; i < SAMPLE_VARS; i++) {
        lay->var_value[i] = w.pos();
        w.u32(vars[i].value);
        lay->name_len[i] = w.pos();
        // The length leaves out the terminating zero, which the file does not store: "count" gives
        // 05 00 00 00 and then five letters.
        const size_t len = vars[i].name ? std::strlen(vars[i].name) : 0;
        w.i32((int32_t)len);
        w.raw(vars[i].name, len);
    }

    lay->screen = w.pos();
    w.i32(0);
    lay->fonts = w.pos();
    // Each slot takes five 4-byte fields, 20 bytes in all, so field k of slot s is at fonts + 20 *
    // s + 4 * k. Free slots are written in full too.
    for (int s = 0; s < VEL_FONT_SLOTS; s++) {
        const vel_vm_font f = sample_font(s);
        w.i32(f.font);
        w.i32(f.xchars);
        w.i32(f.ychars);
        w.u32(f.first_char);
        w.u32(f.last_char);
    }
    lay->event_container = w.pos();
    w.i32(2);
    lay->sysinfo = w.pos();
    for (int32_t n : {10, 11, 12, 8, 9})
        w.i32(n); // current, user, temp, os, arch

    for (int32_t n = 0; n < SAMPLE_OWN_CONTAINERS; n++) {
        const sample_container &s = SAMPLE_CONTAINERS[n];
        // Exists only to carry the head's fields to write_record; its data pointer stays null and
        // is not read.
        vel_vm_container c = {};
        c.type = s.type;
        c.flags = s.flags;
        c.xsize = s.xsize;
        c.ysize = s.ysize;
        c.key = s.key;
        c.alpha = s.alpha;
        write_record(w, n, &c, lay);
        // Widened before multiplying, so the product is worked out in 64 bits.
        const uint64_t bytes = (uint64_t)s.xsize * s.ysize * vel_vm_element_size(s.type);
        for (uint64_t i = 0; i < bytes; i++)
            w.u8(n == 3 ? (uint8_t) "hello"[i] : sample_byte(n, i));
    }
    for (int32_t n = SAMPLE_OWN_CONTAINERS; n < SAMPLE_CONTAINERS_NUM; n++) {
        const vel_vm_container *c = vel_vm_get_container(n, vm);
        // The elements must be single bytes, because the size is used below as the number of bytes
        // to write.
        EXPECT_EQ(c->type, VEL_INT8);
        write_record(w, n, c, lay);
        w.raw(c->data, (size_t)c->size);
    }
    return w.bytes;
}

// ---------------------------------------------------------------------------
// Fixture

class code_file_test : public file_layer_test {
  protected:
    // Holds the VMs that the fixture has to release. free_vm turns an entry into null instead of
    // removing it.
    std::vector<vel_vm *> vms;

    // Zeroed memory goes to vel_vm_init, and the result is recorded so that TearDown can release
    // it even when a failed ASSERT ends the test early.
    vel_vm *new_vm()
    {
        vel_vm *vm = static_cast<vel_vm *>(std::calloc(1, sizeof(vel_vm)));
        EXPECT_EQ(vel_vm_init(vm), 0);
        vms.push_back(vm);
        return vm;
    }

    // For VMs from new_vm only. Clearing the entry keeps TearDown from releasing the same VM a
    // second time.
    void free_vm(vel_vm *vm)
    {
        for (auto &p : vms)
            if (p == vm) p = nullptr;
        vel_vm_deinit(vm);
        std::free(vm);
    }

    void TearDown() override
    {
        for (vel_vm *vm : vms)
            if (vm) {
                vel_vm_deinit(vm);
                std::free(vm);
            }
        vms.clear();
        // Comes last, because the base class checks for leaks and VMs still alive would count as
        // such.
        file_layer_test::TearDown();
    }

    std::string path(const char *name) const { return work.file(name); }

    // A saved sample and its expected layout.
    std::string saved_sample(const std::string &file, sample_layout *lay)
    {
        // Saves a sample, then builds the expected bytes while the VM still exists, since they
        // include its system-information texts. Tests that want only the offsets ignore the
        // returned string.
        vel_vm *vm = new_vm();
        make_sample(vm);
        EXPECT_EQ(vel_vm_save_code(file.c_str(), vm), 0);
        std::string expected = expected_file(vm, lay);
        free_vm(vm);
        return expected;
    }
};

std::string log_of(vel_vm *vm)
{
    char *text = vel_vm_get_log_text(vm);
    std::string s = text ? text : "";
    // The text belongs to the caller, so it is freed once copied; left alive it would upset the
    // memory comparison in expect_refused.
    bmem_free(text);
    return s;
}

// Everything vel_vm_init leaves and a load may touch.
void expect_as_initialised(const vel_vm *vm)
{
    EXPECT_EQ(vm->code, nullptr);
    EXPECT_EQ(vm->code_size, 0u);
    EXPECT_EQ(vm->code_pos, 0u);
    EXPECT_EQ(vm->halt_addr, 0u);
    EXPECT_EQ(vm->vars_num, 0u);
    EXPECT_EQ(vm->var_values, nullptr);
    EXPECT_EQ(vm->var_types, nullptr);
    EXPECT_EQ(vm->var_names, nullptr);
    // Counted first and checked once, so a load that leaves many containers behind gives one
    // failure and not one for each slot.
    int32_t occupied = 0;
    for (int32_t n = 0; n < VEL_MAX_CONTAINERS; n++)
        occupied += vm->containers[n] != nullptr;
    EXPECT_EQ(occupied, 0);
    EXPECT_EQ(vm->containers_hint, 0);
    EXPECT_EQ(vm->screen, 0);
    EXPECT_EQ(vm->screen_ptr, nullptr);
    for (const vel_vm_font &f : vm->fonts) {
        // A fresh VM has 0 here and not the -1 of a free slot in a saved file, so a refused load
        // must not leave slots it has already read.
        EXPECT_EQ(f.font, 0);
        EXPECT_EQ(f.xchars, 0);
    }
    EXPECT_EQ(vm->event_container, -1);
    EXPECT_EQ(vm->current_path_container, -1);
    EXPECT_EQ(vm->user_path_container, -1);
    EXPECT_EQ(vm->temp_path_container, -1);
    EXPECT_EQ(vm->os_name_container, -1);
    EXPECT_EQ(vm->arch_name_container, -1);
    EXPECT_EQ(vm->base_path, nullptr);
}

std::string container_bytes(const vel_vm_container *c)
{
    // Built with an explicit length, so zero bytes inside the data are kept and compared.
    return std::string(static_cast<const char *>(c->data),
                       (size_t)c->size * vel_vm_element_size(c->type));
}

// Two VMs hold the same program: code, variables, settings and containers.
// The system-information containers of a loaded VM describe the machine
// that loaded it, so their content is compared only when asked.
void expect_same_program(const vel_vm *a, const vel_vm *b, bool compare_sysinfo_text)
{
    // The two counts are asserted because the loops below index both VMs by the count of a.
    ASSERT_EQ(a->code_size, b->code_size);
    EXPECT_EQ(a->code_pos, b->code_pos);
    EXPECT_EQ(a->halt_addr, b->halt_addr);
    for (size_t i = 0; i < a->code_size; i++)
        EXPECT_EQ(a->code[i], b->code[i]) << "word " << i;
    ASSERT_EQ(a->vars_num, b->vars_num);
    for (size_t i = 0; i < a->vars_num; i++) {
        // Compares the bits, so floats must match exactly.
        EXPECT_EQ(a->var_values[i].u, b->var_values[i].u) << "variable " << i;
        EXPECT_EQ(a->var_types[i], b->var_types[i]) << "variable " << i;
        const char *na = a->var_names[i], *nb = b->var_names[i];
        // A name on one side only is a failure; the strings are compared only when both exist.
        EXPECT_EQ(na == nullptr, nb == nullptr) << "variable " << i;
        if (na && nb) {
            EXPECT_STREQ(na, nb) << "variable " << i;
        }
    }
    EXPECT_EQ(a->screen, b->screen);
    for (int s = 0; s < VEL_FONT_SLOTS; s++) {
        EXPECT_EQ(a->fonts[s].font, b->fonts[s].font);
        EXPECT_EQ(a->fonts[s].xchars, b->fonts[s].xchars);
        EXPECT_EQ(a->fonts[s].ychars, b->fonts[s].ychars);
        EXPECT_EQ(a->fonts[s].first_char, b->fonts[s].first_char);
        EXPECT_EQ(a->fonts[s].last_char, b->fonts[s].last_char);
    }
    EXPECT_EQ(a->event_container, b->event_container);
    EXPECT_EQ(a->current_path_container, b->current_path_container);
    EXPECT_EQ(a->user_path_container, b->user_path_container);
    EXPECT_EQ(a->temp_path_container, b->temp_path_container);
    EXPECT_EQ(a->os_name_container, b->os_name_container);
    EXPECT_EQ(a->arch_name_container, b->arch_name_container);
    // Just the three path containers may differ between VMs. The system and architecture names
    // come from the same machine here and are compared in every case.
    const int32_t sysinfo[] = {a->current_path_container, a->user_path_container,
                               a->temp_path_container};
    for (int32_t n = 0; n < VEL_MAX_CONTAINERS; n++) {
        const vel_vm_container *ca = a->containers[n], *cb = b->containers[n];
        // Asserted, as cb is used below whenever ca exists.
        ASSERT_EQ(ca == nullptr, cb == nullptr) << "container " << n;
        if (!ca) continue;
        EXPECT_EQ(ca->type, cb->type) << "container " << n;
        // The static flag is masked on the side of a alone, because a loaded container owns its
        // data and must not carry it. So b has to be the loaded VM, while a may be the one that
        // was compiled or made by hand.
        EXPECT_EQ(ca->flags & ~CFLAG_STATIC, cb->flags) << "container " << n;
        EXPECT_EQ(ca->key, cb->key) << "container " << n;
        EXPECT_EQ(ca->alpha, cb->alpha) << "container " << n;
        bool path = false;
        for (int32_t s : sysinfo)
            path |= s == n;
        // The dimensions are skipped along with the text, since the length of a path sets them.
        // Type, flags, key and alpha have been compared by now.
        if (path && !compare_sysinfo_text) continue;
        EXPECT_EQ(ca->xsize, cb->xsize) << "container " << n;
        EXPECT_EQ(ca->ysize, cb->ysize) << "container " << n;
        EXPECT_EQ(container_bytes(ca), container_bytes(cb)) << "container " << n;
    }
}

// ---------------------------------------------------------------------------
// The bytes written

TEST_F(code_file_test, sample_file_has_the_documented_bytes)
{
    sample_layout lay;
    const std::string file = path("sample.velmcode");
    const std::string expected = saved_sample(file, &lay);
    const std::string got = test_read_file(file);
    // Equal lengths are needed before the loop, which indexes both strings.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); i++)
        ASSERT_EQ((uint8_t)got[i], (uint8_t)expected[i]) << "byte " << i;
    // The save goes through a file with this suffix, which must be gone once it has succeeded.
    EXPECT_FALSE(test_file_exists(file + ".tmp"));
}

TEST_F(code_file_test, float_one_and_a_half_is_stored_as_00_00_c0_3f)
{
    sample_layout lay;
    const std::string file = path("float.velmcode");
    saved_sample(file, &lay);
    // The expected bytes below are built with an explicit length of 4, as a plain literal that
    // starts with a zero byte would give an empty string.
    const std::string got = test_read_file(file);
    // Variable 134 ("ratio") holds 1.5.
    EXPECT_EQ(got.substr(lay.var_value[134], 4), std::string("\x00\x00\xC0\x3F", 4));
    EXPECT_EQ((uint8_t)got[lay.types + 134], VEL_TYPE_FLOAT);
}

TEST_F(code_file_test, int16_container_of_3_by_2_has_12_data_bytes)
{
    sample_layout lay;
    const std::string file = path("int16.velmcode");
    saved_sample(file, &lay);
    // Container 4 is the 3 x 2 INT16 one; its record head is 24 bytes.
    EXPECT_EQ(lay.record[5] - lay.record[4], 24u + 12u);
    const std::string got = test_read_file(file);
    // The type byte follows the 4-byte container number in the record's head.
    EXPECT_EQ((uint8_t)got[lay.record[4] + 4], VEL_INT16);
}

// ---------------------------------------------------------------------------
// Round trip

TEST_F(code_file_test, round_trip_restores_the_program)
{
    vel_vm *orig = new_vm();
    make_sample(orig);
    const std::string file = path("trip.velmcode");
    ASSERT_EQ(vel_vm_save_code(file.c_str(), orig), 0);

    vel_vm *loaded = new_vm();
    // Uses a base path that the saving VM did not have, so the path containers differ and the
    // comparison below leaves their text out.
    ASSERT_EQ(vel_vm_load_code(file.c_str(), "1:/progs/", loaded), 0);
    expect_same_program(orig, loaded, false);

    // Values take the low half of their slot; the upper half stays zero.
    for (size_t i = 0; i < loaded->vars_num; i++)
        EXPECT_EQ((uint64_t)loaded->var_values[i].raw >> 32, 0u);
    EXPECT_FLOAT_EQ(loaded->var_values[134].f, 1.5f);
    EXPECT_EQ(loaded->var_values[65].i, -7);

    // Properties are not part of the file.
    EXPECT_EQ(vel_vm_get_container_property(6, "speed", -1, loaded), nullptr);
    // Shows that the property did exist in the original; without this the check above would also
    // pass if it had never been set.
    EXPECT_NE(vel_vm_get_container_property(6, "speed", -1, orig), nullptr);

    // The screen is selected later by the host; the number is restored.
    EXPECT_EQ(loaded->screen, 0);
    EXPECT_EQ(loaded->screen_ptr, nullptr);

    ASSERT_NE(loaded->base_path, nullptr);
    EXPECT_STREQ(loaded->base_path, "1:/progs/");
    // CURRENT_PATH now describes the loading program's directory.
    char *real = bfs_make_filename("1:/progs/");
    const vel_vm_container *cur = vel_vm_get_container(loaded->current_path_container, loaded);
    ASSERT_NE(cur, nullptr);
    // The container holds the bare text with no terminating zero, so its bytes equal the path
    // exactly.
    EXPECT_EQ(container_bytes(cur), std::string(real));
    EXPECT_TRUE(cur->flags & CFLAG_SYSTEM);
    bmem_free(real);
}

TEST_F(code_file_test, file_of_another_version_loads_the_same_way)
{
    sample_layout lay;
    const std::string file = path("v.velmcode");
    saved_sample(file, &lay);
    std::string bytes = test_read_file(file);
    // Overwrites the two words that follow the 8 magic bytes with values the writer does not
    // produce.
    put_u32_at(bytes, 8, 0x01020304u);
    put_u32_at(bytes, 12, 0xFFFFFFFFu);
    const std::string other = path("other.velmcode");
    test_write_file(other, bytes);

    vel_vm *a = new_vm();
    vel_vm *b = new_vm();
    ASSERT_EQ(vel_vm_load_code(file.c_str(), "", a), 0);
    ASSERT_EQ(vel_vm_load_code(other.c_str(), "", b), 0);
    // Both VMs were loaded on the same machine with the same empty base path, so even the path
    // texts have to agree.
    expect_same_program(a, b, true);
}

TEST_F(code_file_test, loaded_file_saves_to_the_same_bytes)
{
    sample_layout lay;
    const std::string file = path("first.velmcode");
    saved_sample(file, &lay);
    vel_vm *vm = new_vm();
    // A null base path is accepted and stored as an empty string, not left null.
    ASSERT_EQ(vel_vm_load_code(file.c_str(), nullptr, vm), 0);
    EXPECT_STREQ(vm->base_path, "");
    const std::string again = path("again.velmcode");
    ASSERT_EQ(vel_vm_save_code(again.c_str(), vm), 0);
    // Only the system-information texts may differ, and with an empty base
    // path on both sides and the same machine they do not.
    const std::string a = test_read_file(file), b = test_read_file(again);
    // Compares everything ahead of record 8, the first of the system-information records: the
    // fixed part and the sample's own eight containers.
    EXPECT_EQ(a.substr(0, lay.record[SAMPLE_OWN_CONTAINERS]),
              b.substr(0, lay.record[SAMPLE_OWN_CONTAINERS]));
}

// The real path: a compiled program saved by the writer and handed to the
// compiler's file entry, which finds the magic and loads it. Both VMs then
// run the program to the same result, properties included.
TEST_F(code_file_test, compiled_program_saved_and_loaded_runs_the_same)
{
    // twice(21) gives 42 and the loop adds 0 + 1 + 2 + 3 + 4 = 10, so total ends at 52. seen
    // copies the property back into a plain variable, so the test can check that properties work
    // after a load although the file does not store them.
    static const char SOURCE[] = "fn twice($a) {\n"
                                 "    ret($a * 2)\n"
                                 "}\n"
                                 "s = \"hello\"\n"
                                 "s.width = 7\n"
                                 "total = twice(21)\n"
                                 "ratio = 1.5\n"
                                 "seen = s.width\n"
                                 "i = 0\n"
                                 "while i < 5 {\n"
                                 "    total + i\n"
                                 "    i + 1\n"
                                 "}\n";
    // One lock serves both the compile from memory and the load through vel_compile, so the
    // compiler is shut down only after the second call.
    bmutex lock;
    vel_compiler_init(&lock);
    vel_vm *compiled = new_vm();
    ASSERT_EQ(vel_compile_from_memory(SOURCE, (int32_t)std::strlen(SOURCE), "prog.txt", "", nullptr,
                                      compiled, &lock),
              0);
    const std::string file = path("prog.velmcode");
    ASSERT_EQ(vel_vm_save_code(file.c_str(), compiled), 0);

    vel_vm *loaded = new_vm();
    ASSERT_EQ(vel_compile(file.c_str(), nullptr, loaded, &lock), 0);
    vel_compiler_deinit(&lock);
    // Has to run before the programs do, since running them changes the variables. The compiled VM
    // goes first because only the first argument may have static containers.
    expect_same_program(compiled, loaded, false);
    // The compiler leaves slot 0 with the built-in font in a container of
    // its own; the file brings both back.
    ASSERT_GE(loaded->fonts[0].font, 0);
    EXPECT_NE(vel_vm_get_container(loaded->fonts[0].font, loaded), nullptr);

    for (vel_vm *vm : {compiled, loaded})
        vel_vm_run(0, 0, nullptr, VEL_RUN_MAIN, vm);
    // Finds a variable by name and returns a pointer into the VM's own array, or null. The callers
    // assert on null before reading the value.
    auto var = [](const vel_vm *vm, const char *name) -> const vel_vm_value * {
        for (size_t i = 0; i < vm->vars_num; i++)
            if (vm->var_names[i] && std::strcmp(vm->var_names[i], name) == 0)
                return &vm->var_values[i];
        return nullptr;
    };
    for (vel_vm *vm : {compiled, loaded}) {
        ASSERT_NE(var(vm, "total"), nullptr);
        EXPECT_EQ(var(vm, "total")->i, 52);
        ASSERT_NE(var(vm, "seen"), nullptr);
        EXPECT_EQ(var(vm, "seen")->i, 7);
        ASSERT_NE(var(vm, "ratio"), nullptr);
        EXPECT_FLOAT_EQ(var(vm, "ratio")->f, 1.5f);
    }
    // Covers the variables not looked up by name above, unnamed ones included, and compares floats
    // by their bits.
    for (size_t i = 0; i < compiled->vars_num; i++) {
        EXPECT_EQ(compiled->var_values[i].u, loaded->var_values[i].u) << "variable " << i;
        EXPECT_EQ(compiled->var_types[i], loaded->var_types[i]) << "variable " << i;
    }
}

// ---------------------------------------------------------------------------
// What a load takes from the file and what it mends

TEST_F(code_file_test, loaded_container_owns_its_data_even_if_marked_static)
{
    sample_layout lay;
    const std::string file = path("static.velmcode");
    saved_sample(file, &lay);
    std::string bytes = test_read_file(file);
    // Offset 5 is the flags field, after the 4-byte number and the type byte. Two flags are set
    // here so the test sees that only the static one is removed.
    put_u32_at(bytes, lay.record[3] + 5, CFLAG_STATIC | CFLAG_KEY);
    put_u32_at(bytes, lay.record[4] + 5, CFLAG_STATIC);
    test_write_file(file, bytes);

    vel_vm *vm = new_vm();
    ASSERT_EQ(vel_vm_load_code(file.c_str(), "", vm), 0);
    EXPECT_EQ(vel_vm_get_container_flags(3, vm), CFLAG_KEY);
    EXPECT_EQ(vel_vm_get_container_flags(4, vm), 0);
    // Releasing the VM frees the data; the fixture's leak check sees it.
}

TEST_F(code_file_test, property_hash_is_reduced_to_a_bucket)
{
    sample_layout lay;
    const std::string file = path("hash.velmcode");
    saved_sample(file, &lay);
    struct hash_case {
        uint32_t stored;
        uint32_t loaded;
    };
    // 53 * 7 + 5 = 376 leaves 5, and 0xFFFFFFFF = 53 * 81037118 + 41 leaves 41. The first case is
    // already below 53 and must stay as it is.
    for (const hash_case &hc : {hash_case{width_hash(), width_hash()}, hash_case{53 * 7 + 5, 5},
                                hash_case{0xFFFFFFFFu, 41}}) {
        // Read again for each case, so every patch starts from the undamaged file.
        std::string bytes = test_read_file(file);
        put_u32_at(bytes, lay.var_value[135], hc.stored);
        // A variable that is no property name keeps its value.
        put_u32_at(bytes, lay.var_value[133], 0xFFFFFFFFu);
        const std::string patched = path("hash2.velmcode");
        test_write_file(patched, bytes);
        vel_vm *vm = new_vm();
        ASSERT_EQ(vel_vm_load_code(patched.c_str(), "", vm), 0);
        EXPECT_EQ(vm->var_values[135].u, hc.loaded) << hc.stored;
        EXPECT_EQ(vm->var_values[133].u, 0xFFFFFFFFu);
        free_vm(vm);
    }
}

// ---------------------------------------------------------------------------
// Files that cannot be opened, VMs that cannot take a file

TEST_F(code_file_test, unreadable_file_fails_with_the_reading_message)
{
    // A directory opens like a file on this system but cannot be read.
    ASSERT_EQ(bfs_mkdir(path("dir.velmcode").c_str(), 0755), 0);
    // The missing file fails on opening and the directory on reading, yet both have to give the
    // same result code and message.
    for (const char *name : {"missing.velmcode", "dir.velmcode"}) {
        vel_vm *vm = new_vm();
        const std::string file = path(name);
        EXPECT_EQ(vel_vm_load_code(file.c_str(), "", vm), VEL_CODE_FILE_CANT_OPEN) << name;
        EXPECT_NE(log_of(vm).find("Can't open " + file + " for reading.\n"), std::string::npos)
            << name;
        expect_as_initialised(vm);
        free_vm(vm);
    }
}

TEST_F(code_file_test, unwritable_place_fails_with_the_writing_message)
{
    vel_vm *vm = new_vm();
    make_sample(vm);
    // The directories do not exist, so the save cannot create its file.
    const std::string file = path("no/such/dir/x.velmcode");
    EXPECT_EQ(vel_vm_save_code(file.c_str(), vm), VEL_CODE_FILE_CANT_OPEN);
    EXPECT_NE(log_of(vm).find("Can't open " + file + " for writing.\n"), std::string::npos);
}

TEST_F(code_file_test, load_into_a_vm_that_holds_a_program_is_refused)
{
    sample_layout lay;
    const std::string file = path("twice.velmcode");
    saved_sample(file, &lay);
    vel_vm *vm = new_vm();
    ASSERT_EQ(vel_vm_load_code(file.c_str(), "", vm), 0);
    // Remembered to show that the refused second load neither frees nor replaces the program
    // already there.
    uint32_t *code = vm->code;
    EXPECT_EQ(vel_vm_load_code(file.c_str(), "", vm), VEL_CODE_FILE_BAD_VM);
    EXPECT_EQ(vm->code, code);
    EXPECT_NE(log_of(vm).find("already holds a program"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Short and damaged files

class code_file_damaged_test : public code_file_test {
  protected:
    // Loads bytes into a fresh VM and expects a refusal that names the fault
    // and leaves the VM as vel_vm_init made it and, once released, no memory
    // behind.
    void expect_refused(const std::string &bytes, const std::string &reason, const char *what)
    {
        const std::string file = path("damaged.velmcode");
        test_write_file(file, bytes);
        // Taken before the VM is made and compared after it is released, so the whole life of the
        // VM has to balance.
        const uint64_t before = bmem_get_usage();
        vel_vm *vm = new_vm();
        EXPECT_EQ(vel_vm_load_code(file.c_str(), "1:/", vm), VEL_CODE_FILE_DAMAGED) << what;
        const std::string log = log_of(vm);
        // The reason must directly follow the file name but may be just the start of the message.
        // An empty reason accepts any cause.
        EXPECT_NE(log.find("Can't load " + file + ": " + reason), std::string::npos)
            << what << "\nlog: " << log;
        expect_as_initialised(vm);
        // Released here and not left to TearDown, because the usage is compared next.
        free_vm(vm);
        EXPECT_EQ(bmem_get_usage(), before) << what;
    }
};

TEST_F(code_file_damaged_test, every_truncation_fails_cleanly)
{
    sample_layout lay;
    const std::string file = path("whole.velmcode");
    saved_sample(file, &lay);
    const std::string whole = test_read_file(file);
    // The system-information containers are the last records, so every cut
    // loses one that the fixed part names, even a cut between two records.
    for (size_t k = 0; k < whole.size(); k++) {
        const std::string cut = std::to_string(k);
        // The reason is left empty because it depends on which field the cut falls in.
        expect_refused(whole.substr(0, k), "", cut.c_str());
        // One failure is enough; otherwise the same fault could be reported again for each later
        // cut.
        if (HasFailure()) break;
    }
}

struct damage_case {
    const char *what;
    // A plain function pointer, so the lambdas in the table cannot capture anything. lay describes
    // the undamaged file; a case that adds bytes does so at the end, where no offset shifts.
    void (*damage)(std::string &bytes, const sample_layout &lay);
    // The start of the expected message after the file name; some entries stop before its end.
    const char *reason;
};

// Many values sit right at a limit. The code position may equal the 5 words, as in the sample, so
// 6 is the first one refused; the halt address must lie inside the code, so 5 is already refused.
const damage_case DAMAGE_CASES[] = {
    {"huge code size",
     [](std::string &b, const sample_layout &l) { put_u32_at(b, l.code_size, 0xFFFFFFFFu); },
     "the code of 4294967295 words is longer than the file"},
    {"no code", [](std::string &b, const sample_layout &l) { put_u32_at(b, l.code_size, 0); },
     "the file holds no code"},
    {"code position past the code",
     [](std::string &b, const sample_layout &l) { put_u32_at(b, l.code_pos, 6); },
     "the code position 6 is past the code of 5 words"},
    {"halt address at the end",
     [](std::string &b, const sample_layout &l) { put_u32_at(b, l.halt_addr, 5); },
     "the halt address 5 is outside the code of 5 words"},
    {"halt address far out",
     [](std::string &b, const sample_layout &l) { put_u32_at(b, l.halt_addr, 0x80000000u); },
     "the halt address 2147483648 is outside"},
    {"fewer variables than the fixed ones",
     [](std::string &b, const sample_layout &l) { put_u32_at(b, l.vars_num, 132); },
     "132 variables are fewer than the 133 fixed ones"},
    {"huge variable count",
     [](std::string &b, const sample_layout &l) { put_u32_at(b, l.vars_num, 0x7FFFFFFFu); },
     "2147483647 variables are more than the file holds"},
    {"bad type byte", [](std::string &b, const sample_layout &l) { b[l.types + 7] = 2; },
     "variable 7 has the type byte 2"},
    {"negative name length",
     [](std::string &b, const sample_layout &l) { put_u32_at(b, l.name_len[133], 0xFFFFFFFFu); },
     "the name of variable 133 (-1 bytes) does not fit in the file"},
    {"name longer than the file",
     [](std::string &b, const sample_layout &l) { put_u32_at(b, l.name_len[133], 0x7FFFFFF0u); },
     "the name of variable 133 (2147483632 bytes) does not fit in the file"},
    {"name with a zero byte",
     [](std::string &b, const sample_layout &l) { b[l.name_len[133] + 4 + 2] = 0; },
     "the name of variable 133 holds a zero byte"},
    {"screen number too large",
     [](std::string &b, const sample_layout &l) { put_u32_at(b, l.screen, 16384); },
     "the screen number 16384 is out of range"},
    {"screen number below the special values",
     [](std::string &b, const sample_layout &l) { put_u32_at(b, l.screen, (uint32_t)-3); },
     "the screen number -3 is out of range"},
    {"screen of 1-byte elements",
     [](std::string &b, const sample_layout &l) { put_u32_at(b, l.screen, 3); },
     "the screen container 3 has 1-byte elements"},
    {"font container too large",
     [](std::string &b, const sample_layout &l) { put_u32_at(b, l.fonts, 16384); },
     "font slot 0 names the container 16384"},
    {"font container negative",
     [](std::string &b, const sample_layout &l) { put_u32_at(b, l.fonts + 20, (uint32_t)-2); },
     "font slot 1 names the container -2"},
    {"font of no columns",
     [](std::string &b, const sample_layout &l) { put_u32_at(b, l.fonts + 4, 0); },
     "font slot 0 has a grid of 0 x 2"},
    {"font of negative rows",
     [](std::string &b, const sample_layout &l) { put_u32_at(b, l.fonts + 8, (uint32_t)-1); },
     "font slot 0 has a grid of 2 x -1"},
    {"free slot with a negative grid",
     [](std::string &b, const sample_layout &l) {
         // Slot 3 is free and has a grid of 0 x 0, which loads. A negative grid is refused even
         // though no font uses it.
         put_u32_at(b, l.fonts + 3 * 20 + 4, (uint32_t)-1);
     },
     "font slot 3 has a grid of -1 x 0"},
    {"font range beyond its grid",
     [](std::string &b, const sample_layout &l) { put_u32_at(b, l.fonts + 16, 36); },
     "font slot 0 covers the codes 32 to 36, which its 2 x 2 grid does not hold"},
    {"font range reversed",
     [](std::string &b, const sample_layout &l) { put_u32_at(b, l.fonts + 16, 31); },
     "font slot 0 covers the codes 32 to 31"},
    {"event container too large",
     [](std::string &b, const sample_layout &l) { put_u32_at(b, l.event_container, 20000); },
     "the event container number 20000 is out of range"},
    {"event container negative",
     [](std::string &b, const sample_layout &l) { put_u32_at(b, l.event_container, (uint32_t)-2); },
     "the event container number -2 is out of range"},
    {"system-information number too large",
     [](std::string &b, const sample_layout &l) { put_u32_at(b, l.sysinfo, 16384); },
     "the system-information container number 16384 is out of range"},
    {"system-information container missing",
     [](std::string &b, const sample_layout &l) { put_u32_at(b, l.sysinfo + 4, 500); },
     "the system-information container 500 is missing"},
    {"system-information container not text",
     [](std::string &b, const sample_layout &l) { put_u32_at(b, l.sysinfo + 8, 0); },
     "the system-information container 0 is not a text container"},
    {"system-information container named twice",
     [](std::string &b, const sample_layout &l) { put_u32_at(b, l.sysinfo + 16, 8); },
     "the system-information container 8 is named twice"},
    {"container number too large",
     [](std::string &b, const sample_layout &l) { put_u32_at(b, l.record[3], 16384); },
     "the container number 16384 is out of range"},
    {"container number negative",
     [](std::string &b, const sample_layout &l) { put_u32_at(b, l.record[3], (uint32_t)-1); },
     "the container number -1 is out of range"},
    {"container number repeated",
     [](std::string &b, const sample_layout &l) { put_u32_at(b, l.record[4], 3); },
     "container 3 appears twice"},
    {"element type 6", [](std::string &b, const sample_layout &l) { b[l.record[3] + 4] = 6; },
     "container 3 has the element type 6"},
    {"element type 32 is no stored type",
     [](std::string &b, const sample_layout &l) { b[l.record[3] + 4] = 32; },
     "container 3 has the element type 32"},
    {"xsize 0", [](std::string &b, const sample_layout &l) { put_u32_at(b, l.record[3] + 9, 0); },
     "container 3 has the size 0 x 1"},
    {"ysize negative",
     [](std::string &b, const sample_layout &l) { put_u32_at(b, l.record[3] + 13, (uint32_t)-1); },
     "container 3 has the size 5 x -1"},
    {"elements beyond int32",
     [](std::string &b, const sample_layout &l) {
         // The product needs 64 bits; worked out in 32 bits it would wrap to 1 and pass for a tiny
         // container.
         put_u32_at(b, l.record[7] + 9, 0x7FFFFFFFu);
         put_u32_at(b, l.record[7] + 13, 0x7FFFFFFFu);
     },
     "container 7 has 4611686014132420609 elements, more than a container can index"},
    {"elements just beyond int32",
     [](std::string &b, const sample_layout &l) {
         // 65536 * 32768 = 2147483648, one more than the largest int32.
         put_u32_at(b, l.record[7] + 9, 65536);
         put_u32_at(b, l.record[7] + 13, 32768);
     },
     "container 7 has 2147483648 elements"},
    {"data longer than the file",
     [](std::string &b, const sample_layout &l) {
         // 2147483647 elements still fit an int32, so the element limit lets them through and the
         // length check has to catch them: at 8 bytes each they need 17179869176 bytes.
         put_u32_at(b, l.record[7] + 9, 0x7FFFFFFFu);
         put_u32_at(b, l.record[7] + 13, 1);
     },
     "the data of container 7 (17179869176 bytes) is longer than the file"},
    {"one stray byte after the last record",
     [](std::string &b, const sample_layout &) { b.push_back(0); },
     "the file ends inside a container record"},
    {"a record cut inside its head",
     [](std::string &b, const sample_layout &) { b.append(23, '\0'); },
     "the file ends inside a container record"},
    {"a record head without its data",
     [](std::string &b, const sample_layout &) {
         // Builds a complete 24-byte head for container 13, the first number not in use. Its 1 x 1
         // INT8 data needs a single byte, which the file no longer has.
         byte_writer w;
         w.i32(13);
         w.u8(VEL_INT8);
         w.i32(0);
         w.i32(1);
         w.i32(1);
         w.raw("\0\0\0", 3);
         w.i32(-1);
         b += w.bytes;
     },
     "the data of container 13 (1 bytes) is longer than the file"},
};

TEST_F(code_file_damaged_test, damaged_fields_are_refused_and_named)
{
    sample_layout lay;
    const std::string file = path("good.velmcode");
    saved_sample(file, &lay);
    const std::string good = test_read_file(file);
    for (const damage_case &dc : DAMAGE_CASES) {
        // Each case damages its own copy, so faults do not add up from one case to the next.
        std::string bytes = good;
        dc.damage(bytes, lay);
        expect_refused(bytes, dc.reason, dc.what);
    }
}

// ---------------------------------------------------------------------------
// Failed saves

// Writes beyond a small file-size limit fail (SIGXFSZ is ignored, so the
// write returns an error instead of ending the process). A small file fails
// only when the close flushes it; a large one already in a write.
class code_file_save_failure_test : public code_file_test {
  protected:
    struct rlimit old_limit_;
    // The handling of SIGXFSZ before the limit was set, kept so that unlimit can put it back.
    void (*old_handler_)(int) = nullptr;

    void limit_file_size(rlim_t bytes)
    {
        // Done before the limit is lowered, so no write can meet the limit while the signal would
        // still end the process.
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_limit_);
        // Starts from the old values and lowers the soft limit alone. The hard limit stays, which
        // is what lets unlimit raise the soft one again without special rights.
        struct rlimit l = old_limit_;
        l.rlim_cur = bytes;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &l), 0);
    }
    // Must follow limit_file_size, which fills both saved values. The limit is lifted before the
    // signal handling returns, the reverse of the order in which they were set.
    void unlimit()
    {
        setrlimit(RLIMIT_FSIZE, &old_limit_);
        std::signal(SIGXFSZ, old_handler_);
    }
};

TEST_F(code_file_save_failure_test, failed_write_or_close_keeps_the_old_file)
{
    struct save_case {
        const char *what;
        int32_t extra_bytes; // an extra INT8 container of this size
    };
    // 1 << 20 adds 1048576 bytes of data, enough to push output to the file before the close; with
    // 0 the sample is saved as it is.
    for (const save_case &sc : {save_case{"close fails", 0}, save_case{"write fails", 1 << 20}}) {
        vel_vm *vm = new_vm();
        make_sample(vm);
        if (sc.extra_bytes) {
            const int32_t n = vel_vm_new_container(-1, sc.extra_bytes, 1, VEL_INT8, nullptr, vm);
            ASSERT_GE(n, 0);
            vel_vm_clean_container(n, 0, 0, 0, -1, vm);
        }
        const std::string file = path("kept.velmcode");
        // Written before the limit applies; it stands for an earlier save that a failed one must
        // leave alone.
        test_write_file(file, "older file");
        // Low enough for both cases: the part ahead of the variables takes 188 bytes, and 136
        // variables need at least 8 bytes each after that.
        limit_file_size(200);
        const int32_t r = vel_vm_save_code(file.c_str(), vm);
        // Lifted before the checks, because the limit holds for the whole process and would also
        // hit test output sent to a file and the next round's test_write_file.
        unlimit();
        EXPECT_EQ(r, VEL_CODE_FILE_WRITE_FAILED) << sc.what;
        EXPECT_EQ(test_read_file(file), "older file") << sc.what;
        // A failed save has to remove its partly written temporary file as well as keep the old
        // one.
        EXPECT_FALSE(test_file_exists(file + ".tmp")) << sc.what;
        EXPECT_NE(log_of(vm).find("Can't write " + file + ".\n"), std::string::npos) << sc.what;
        free_vm(vm);
    }
}

} // namespace
