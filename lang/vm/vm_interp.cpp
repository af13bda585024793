// vel_vm_run: the interpreter loop, the thread slots and the code buffer.
#include "lang/vm/vm_interp.h"

#include <climits>
#include <cstring>
#include <limits>

#include "engine/base/mem.h"
#include "engine/base/numeric.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_log.h"
#include "lang/vm/vm_operators.h"
#include "lang/vm/vm_translate.h"

// Dispatch by computed goto (a table of label addresses, one indirect jump at
// the end of every instruction) or by a plain switch. Build with
// -DVEL_VM_SWITCH_DISPATCH=1 for the switch; compilers without labels as
// values get it anyway.
#ifndef VEL_VM_SWITCH_DISPATCH
#if defined(__GNUC__)
#define VEL_VM_SWITCH_DISPATCH 0
#else
#define VEL_VM_SWITCH_DISPATCH 1
#endif
#endif

// GCC would otherwise merge the identical dispatch tails of the opcodes into
// one shared indirect jump, which the branch predictor then has to guess for
// every opcode at once.
#if defined(__GNUC__) && !defined(__clang__)
#define VEL_OWN_DISPATCH __attribute__((optimize("no-crossjumping", "no-gcse")))
#else
#define VEL_OWN_DISPATCH
#endif

#if defined(__GNUC__)
#define VEL_LIKELY(x) __builtin_expect(!!(x), 1)
#define VEL_UNLIKELY(x) __builtin_expect(!!(x), 0)
#define VEL_COLD __attribute__((noinline, cold))
#define VEL_INLINE inline __attribute__((always_inline))
#else
#define VEL_LIKELY(x) (x)
#define VEL_UNLIKELY(x) (x)
#define VEL_COLD
#define VEL_INLINE inline
#endif

namespace {

// Words kept past code_size, both HALT: an instruction at the last word may
// read its operand word and fetch one more, so two guard words let execution
// that runs off the end stop at a HALT instead of reading past the buffer,
// without a bounds check on every fetch.
constexpr size_t CODE_GUARD_WORDS = 2;

// Bytes of a code block made on the first append: room for 1024 words.
constexpr uint64_t CODE_FIRST_BYTES = 4096;

// A float code address is truncated to an unsigned integer; negative values
// wrap as their integer counterparts would, NaN and huge values give a word
// that never carries the tag.
uint32_t float_to_address(float f)
{
    if (f >= 0.0f && f < 4294967296.0f) return (uint32_t)f;
    if (f < 0.0f) return (uint32_t)float_to_int_saturated(f);
    return 0;
}

VEL_INLINE int32_t slot_int(const vel_vm_value &v, uint8_t type)
{
    return type == VEL_TYPE_FLOAT ? float_to_int_saturated(v.f) : v.i;
}

VEL_INLINE float slot_float(const vel_vm_value &v, uint8_t type)
{
    return type == VEL_TYPE_FLOAT ? v.f : (float)v.i;
}

VEL_INLINE uint32_t slot_address(const vel_vm_value &v, uint8_t type)
{
    return type == VEL_TYPE_FLOAT ? float_to_address(v.f) : v.u;
}

// Pushes and results fill the whole 8-byte slot, the upper half zero. Slots
// are copied as 8 bytes by the variable, frame and return opcodes, and a
// copy that read a slot whose lower half alone had just been stored would
// wait for that store instead of taking its value forwarded.
VEL_INLINE void put_bits(vel_vm_value *v, uint32_t bits)
{
    v->raw = (int64_t)bits;
}

VEL_INLINE void put_int(vel_vm_value *v, int32_t x)
{
    v->raw = (int64_t)(uint32_t)x;
}

VEL_INLINE void put_float(vel_vm_value *v, float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    v->raw = (int64_t)bits;
}

// A double that lies outside the float range becomes an infinity; C++ leaves
// that conversion undefined.
float double_to_float(double d)
{
    if (d > 3.4028234663852886e38) return std::numeric_limits<float>::infinity();
    if (d < -3.4028234663852886e38) return -std::numeric_limits<float>::infinity();
    return (float)d;
}

// ---------------------------------------------------------------------------
// Binary operations. Both integers take the inline fast path; the rules for
// floats follow the operation's family.

// The operator's integer and float rules, from the operator list.
template <uint32_t OP> VEL_INLINE int32_t int_op(int32_t x, int32_t y)
{
#define VEL_INT_RULE(name, token, precedence, family, int_rule, float_rule) \
    if constexpr (OP == OPCODE_##name) return int_rule;
    VEL_BINARY_OPERATORS(VEL_INT_RULE)
#undef VEL_INT_RULE
    return 0;
}

template <uint32_t OP, typename R> VEL_INLINE R float_op(float x, float y)
{
#define VEL_FLOAT_RULE(name, token, precedence, family, int_rule, float_rule) \
    if constexpr (OP == OPCODE_##name) return (R)(float_rule);
    VEL_BINARY_OPERATORS(VEL_FLOAT_RULE)
#undef VEL_FLOAT_RULE
    return 0;
}

// a (the second slot) := a OP b (the top), with the type byte of a updated.
template <uint32_t OP>
VEL_INLINE void binary_op(vel_vm_value *a, uint8_t *ta, const vel_vm_value &b, uint8_t tb)
{
    constexpr vel_binary_family family = vel_binary_family_of(OP);
    const uint8_t t1 = *ta;
    if (VEL_LIKELY((t1 | tb) == VEL_TYPE_INT)) {
        if constexpr (family == VEL_BINARY_FLOAT) {
            put_float(a, float_op<OP, float>((float)a->i, (float)b.i));
            *ta = VEL_TYPE_FLOAT;
        } else {
            put_int(a, int_op<OP>(a->i, b.i));
        }
        return;
    }
    // Two floats, the other common case, go straight to the float rule.
    if constexpr (family == VEL_BINARY_ARITH || family == VEL_BINARY_FLOAT) {
        if (t1 == VEL_TYPE_FLOAT && tb == VEL_TYPE_FLOAT) {
            put_float(a, float_op<OP, float>(a->f, b.f));
            return;
        }
    } else if constexpr (family == VEL_BINARY_TRUTH) {
        if (t1 == VEL_TYPE_FLOAT && tb == VEL_TYPE_FLOAT) {
            put_int(a, float_op<OP, int32_t>(a->f, b.f));
            *ta = VEL_TYPE_INT;
            return;
        }
    }
    // A type byte other than 0 or 1 computes nothing.
    if ((t1 | tb) > VEL_TYPE_FLOAT) return;
    if constexpr (family == VEL_BINARY_ARITH || family == VEL_BINARY_FLOAT) {
        put_float(a, float_op<OP, float>(slot_float(*a, t1), slot_float(b, tb)));
        *ta = VEL_TYPE_FLOAT;
    } else if constexpr (family == VEL_BINARY_TRUTH) {
        put_int(a, float_op<OP, int32_t>(slot_float(*a, t1), slot_float(b, tb)));
        *ta = VEL_TYPE_INT;
    } else {
        // Division, remainder, bit operations and shifts truncate floats.
        put_int(a, int_op<OP>(slot_int(*a, t1), slot_int(b, tb)));
        *ta = VEL_TYPE_INT;
    }
}

// ---------------------------------------------------------------------------
// Container elements.

// The element of container c at index i, or null when c is no valid
// container number, names no container, or i (as unsigned) is not below
// the element count.
VEL_INLINE vel_vm_container *element_container(vel_vm_container *const *table, int32_t c,
                                               uint32_t i)
{
    if (VEL_UNLIKELY((uint32_t)c >= (uint32_t)VEL_MAX_CONTAINERS || !table)) return nullptr;
    vel_vm_container *k = table[c];
    if (VEL_UNLIKELY(!k || !k->data || (int64_t)i >= k->size)) return nullptr;
    return k;
}

// INT64 and FLOAT64 elements convert like the other types: a load gives the
// low 32 bits of an INT64 as an integer and a FLOAT64 as a float; a store
// sign-extends an integer or truncates a float into INT64 and widens either
// into FLOAT64.
VEL_COLD void load_converted(const vel_vm_container *k, uint32_t i, vel_vm_value *out,
                             uint8_t *type)
{
    switch (k->type) {
    case VEL_INT8:
        put_int(out, static_cast<const int8_t *>(k->data)[i]);
        *type = VEL_TYPE_INT;
        return;
    case VEL_INT16:
        put_int(out, static_cast<const int16_t *>(k->data)[i]);
        *type = VEL_TYPE_INT;
        return;
    case VEL_INT64:
        put_bits(out, (uint32_t) static_cast<const int64_t *>(k->data)[i]);
        *type = VEL_TYPE_INT;
        return;
    case VEL_FLOAT64:
        put_float(out, double_to_float(static_cast<const double *>(k->data)[i]));
        *type = VEL_TYPE_FLOAT;
        return;
    default:
        put_int(out, 0);
        *type = VEL_TYPE_INT;
        return;
    }
}

VEL_COLD void store_converted(vel_vm_container *k, uint32_t i, const vel_vm_value &v, uint8_t vt)
{
    const bool is_float = vt == VEL_TYPE_FLOAT;
    switch (k->type) {
    case VEL_INT8:
        static_cast<int8_t *>(k->data)[i] = (int8_t)slot_int(v, vt);
        return;
    case VEL_INT16:
        static_cast<int16_t *>(k->data)[i] = (int16_t)slot_int(v, vt);
        return;
    case VEL_INT32:
        static_cast<int32_t *>(k->data)[i] = slot_int(v, vt);
        return;
    case VEL_FLOAT32:
        static_cast<float *>(k->data)[i] = slot_float(v, vt);
        return;
    case VEL_INT64:
        static_cast<int64_t *>(k->data)[i] = is_float ? (int64_t)float_to_int_saturated(v.f) : v.i;
        return;
    case VEL_FLOAT64:
        static_cast<double *>(k->data)[i] = is_float ? (double)v.f : (double)v.i;
        return;
    default:
        return;
    }
}

// Loads element i of container c into *out; integer 0 when there is none.
VEL_INLINE void load_element(vel_vm_container *const *table, int32_t c, uint32_t i,
                             vel_vm_value *out, uint8_t *type)
{
    const vel_vm_container *k = element_container(table, c, i);
    if (VEL_UNLIKELY(!k)) {
        put_int(out, 0);
        *type = VEL_TYPE_INT;
    } else if (VEL_LIKELY(k->type == VEL_INT32)) {
        put_int(out, static_cast<const int32_t *>(k->data)[i]);
        *type = VEL_TYPE_INT;
    } else if (k->type == VEL_FLOAT32) {
        put_float(out, static_cast<const float *>(k->data)[i]);
        *type = VEL_TYPE_FLOAT;
    } else {
        load_converted(k, i, out, type);
    }
}

VEL_INLINE void store_element(vel_vm_container *const *table, int32_t c, uint32_t i,
                              const vel_vm_value &v, uint8_t vt)
{
    vel_vm_container *k = element_container(table, c, i);
    if (VEL_UNLIKELY(!k)) return;
    if (VEL_LIKELY(k->type == VEL_INT32 && vt == VEL_TYPE_INT))
        static_cast<int32_t *>(k->data)[i] = v.i;
    else if (k->type == VEL_FLOAT32 && vt == VEL_TYPE_FLOAT)
        static_cast<float *>(k->data)[i] = v.f;
    else if (k->type == VEL_INT16)
        // Sound buffers: a sample, often a float, into 16 bits.
        static_cast<int16_t *>(k->data)[i] = (int16_t)slot_int(v, vt);
    else
        store_converted(k, i, v, vt);
}

// The four memory opcodes on the stack at sp, before their pops; each
// gives the new sp.
VEL_INLINE size_t store_mem(vel_vm_container *const *table, vel_vm_value *st, uint8_t *ty,
                            size_t sp)
{
    store_element(table, st[sp + 2].i, (uint32_t)slot_int(st[sp + 1], ty[sp + 1]), st[sp], ty[sp]);
    return sp + 3;
}

VEL_INLINE size_t store_mem_2d(vel_vm_container *const *table, vel_vm_value *st, uint8_t *ty,
                               size_t sp)
{
    const int32_t c = st[sp + 3].i;
    const uint32_t x = (uint32_t)slot_int(st[sp + 2], ty[sp + 2]);
    const uint32_t y = (uint32_t)slot_int(st[sp + 1], ty[sp + 1]);
    const vel_vm_container *k =
        (uint32_t)c < (uint32_t)VEL_MAX_CONTAINERS && table ? table[c] : nullptr;
    if (VEL_LIKELY(k != nullptr)) store_element(table, c, x + y * (uint32_t)k->xsize, st[sp], ty[sp]);
    return sp + 4;
}

VEL_INLINE size_t load_mem(vel_vm_container *const *table, vel_vm_value *st, uint8_t *ty,
                           size_t sp)
{
    const uint32_t i = (uint32_t)slot_int(st[sp], ty[sp]);
    sp++;
    load_element(table, st[sp].i, i, &st[sp], &ty[sp]);
    return sp;
}

VEL_INLINE void load_element_2d(vel_vm_container *const *table, int32_t c, uint32_t x, uint32_t y,
                                vel_vm_value *out, uint8_t *type)
{
    const vel_vm_container *k =
        (uint32_t)c < (uint32_t)VEL_MAX_CONTAINERS && table ? table[c] : nullptr;
    if (VEL_LIKELY(k != nullptr)) {
        load_element(table, c, x + y * (uint32_t)k->xsize, out, type);
    } else {
        put_int(out, 0);
        *type = VEL_TYPE_INT;
    }
}

VEL_INLINE size_t load_mem_2d(vel_vm_container *const *table, vel_vm_value *st, uint8_t *ty,
                              size_t sp)
{
    const uint32_t y = (uint32_t)slot_int(st[sp], ty[sp]);
    const uint32_t x = (uint32_t)slot_int(st[sp + 1], ty[sp + 1]);
    sp += 2;
    load_element_2d(table, st[sp].i, x, y, &st[sp], &ty[sp]);
    return sp;
}

// The number of variables the loop may touch: vars_num, but never more than
// the arrays hold, whoever set vars_num.
size_t usable_vars(const vel_vm *vm)
{
    if (!vm->var_values || !vm->var_types) return 0;
    size_t n = vm->vars_num;
    const uint64_t values = bmem_get_size(vm->var_values) / sizeof(vel_vm_value);
    const uint64_t types = bmem_get_size(vm->var_types);
    if (n > values) n = (size_t)values;
    if (n > types) n = (size_t)types;
    return n;
}

// ---------------------------------------------------------------------------
// Properties. The operand names a global variable that the compiler made for
// the property: its name is the property's name behind a leading dot, and its
// value the name's bucket in a 53-bucket table.

const char *property_name(uint32_t var, int32_t *hash, vel_vm *vm)
{
    const char *name = vel_vm_get_variable_name(vm, var);
    if (!name || !name[0]) return nullptr;
    // A bucket out of range (only a damaged code file has one) would index
    // past the property table; the name is hashed again instead.
    const int32_t h =
        var < usable_vars(vm) && vm->var_types[var] == VEL_TYPE_INT ? vm->var_values[var].i : -1;
    *hash = (uint32_t)h < (uint32_t)VEL_PROPS_BUCKETS ? h : -1;
    return name + 1;
}

VEL_COLD void save_property(uint32_t var, int32_t container, const vel_vm_value &v, uint8_t vt,
                            vel_vm *vm)
{
    int32_t hash;
    const char *name = property_name(var, &hash, vm);
    if (name) vel_vm_set_container_property(container, name, hash, vt, v, vm);
}

VEL_COLD void load_property(uint32_t var, vel_vm_value *slot, uint8_t *type, vel_vm *vm)
{
    int32_t hash;
    const char *name = property_name(var, &hash, vm);
    const vel_sym *s = name ? vel_vm_get_container_property(slot->i, name, hash, vm) : nullptr;
    if (!s) {
        slot->raw = 0;
        *type = VEL_TYPE_INT;
        return;
    }
    slot->raw = s->value.raw;
    *type = s->kind == VEL_SYM_KIND_FLOAT ? VEL_TYPE_FLOAT : VEL_TYPE_INT;
}

// ---------------------------------------------------------------------------
// Built-in calls.

VEL_COLD void call_builtin(uint32_t number, uint32_t count, size_t first, size_t pc,
                           vel_vm_thread *th, vel_vm *vm)
{
    const vel_vm_builtin_fn fn = number < vm->builtins_num ? vm->builtins[number] : nullptr;
    if (VEL_UNLIKELY(!fn)) {
        vel_vm_logf(vm, "Velmoran VM Error. %u: built-in function %u does not exist\n",
                    (unsigned)pc, (unsigned)number);
        const size_t r = first + count - 1;
        put_int(&th->stack[r], 0);
        th->stack_types[r] = VEL_TYPE_INT;
        return;
    }
    fn(number, (int32_t)count, first, th, vm);
}

// ---------------------------------------------------------------------------
// Run-time errors that end the thread. Each gets one log line with the index
// of the word after the failing instruction, as the other VM messages do.

enum fault_kind {
    FAULT_STACK_OVERFLOW,
    FAULT_STACK_UNDERFLOW,
    FAULT_FRAME_OFFSET,
    FAULT_JUMP,
    FAULT_RETURN_ADDRESS,
    FAULT_CORRUPT_FRAME,
    FAULT_PAST_END,
};

VEL_COLD void halt_on_fault(vel_vm_thread *th, vel_vm *vm, fault_kind kind, size_t pc, int64_t arg)
{
    const unsigned at = (unsigned)pc;
    switch (kind) {
    case FAULT_STACK_OVERFLOW:
        vel_vm_logf(vm, "Velmoran VM Error. %u: stack overflow\n", at);
        break;
    case FAULT_STACK_UNDERFLOW:
        vel_vm_logf(vm, "Velmoran VM Error. %u: stack underflow\n", at);
        break;
    case FAULT_FRAME_OFFSET:
        vel_vm_logf(vm, "Velmoran VM Error. %u: stack frame slot %lld is outside the stack\n", at,
                    (long long)arg);
        break;
    case FAULT_JUMP:
        vel_vm_logf(vm, "Velmoran VM Error. %u: jump to address %lld is outside the code\n", at,
                    (long long)arg);
        break;
    case FAULT_RETURN_ADDRESS:
        vel_vm_logf(vm, "Velmoran VM Error. %u: return address %lld is outside the code\n", at,
                    (long long)arg);
        break;
    case FAULT_CORRUPT_FRAME:
        vel_vm_logf(vm, "Velmoran VM Error. %u: return from a corrupt call frame\n", at);
        break;
    case FAULT_PAST_END:
        vel_vm_logf(vm, "Velmoran VM Error. %u: execution ran past the end of the code\n", at);
        break;
    }
    th->active = 0;
}

VEL_COLD void bad_go(size_t pc, uint32_t value, vel_vm *vm)
{
    vel_vm_logf(vm, "Velmoran VM Error. %u: OPCODE_GO. Address %u is incorrect\n", (unsigned)pc,
                (unsigned)value);
}

VEL_COLD void bad_call(size_t pc, uint32_t n, uint32_t address, vel_vm *vm)
{
    vel_vm_logf(vm, "Velmoran VM Error. %u: call function i(%d). Address %u is incorrect\n",
                (unsigned)pc, (int)n, (unsigned)address);
}

// ---------------------------------------------------------------------------
// The checking loop: every word's stack, frame and jump checks made as it
// runs, and the active byte read before every word. It runs what the fast
// loop below hands over (a straight run whose checks failed on arrival, a
// word the translation left to it) and all code when there is no
// translation. With one_run it stops after the first jump, call or return
// and gives true, so that the fast loop takes over again; false means the
// thread ended. pc, sp and fp live in locals and go back to the record at
// the end.

VEL_OWN_DISPATCH bool interpret(vel_vm_thread *th, vel_vm *vm, bool one_run)
{
    bool resumable = false;
    const uint32_t *code = vm->code;
    size_t code_size = vm->code_size;
    vel_vm_value *const st = th->stack;
    uint8_t *const ty = th->stack_types;
    const volatile uint8_t *const active = &th->active;
    vel_vm_value *vars = vm->var_values;
    uint8_t *var_types = vm->var_types;
    size_t vars_num = usable_vars(vm);
    vel_vm_container *const *containers = vm->containers;
    size_t pc = th->pc;
    size_t sp = th->sp;
    size_t fp = th->fp;
    uint32_t w = 0;

    // clang-format off
// Ends the thread with a log line; the loop stops at once.
#define VM_FAULT(kind, arg)                                  \
    do {                                                     \
        halt_on_fault(th, vm, kind, pc, (int64_t)(arg));     \
        goto run_end;                                        \
    } while (0)
// Stack checks: one unsigned compare each. sp never exceeds VEL_STACK_SIZE.
#define VM_NEED_PUSH() \
    if (VEL_UNLIKELY(sp == 0)) VM_FAULT(FAULT_STACK_OVERFLOW, 0)
#define VM_NEED_POP(n) \
    if (VEL_UNLIKELY(sp > (size_t)VEL_STACK_SIZE - (n))) VM_FAULT(FAULT_STACK_UNDERFLOW, 0)
// The end of a jump, call or return.
#define VM_TRANSFER()                \
    {                                \
        if (one_run) {               \
            resumable = true;        \
            goto run_end;            \
        }                            \
        VM_NEXT();                   \
    }
#define VM_BINARY(OP)                                           \
    {                                                           \
        VM_NEED_POP(2);                                         \
        binary_op<OP>(&st[sp + 1], &ty[sp + 1], st[sp], ty[sp]); \
        sp++;                                                   \
        VM_NEXT();                                              \
    }
// The pc and the stack registers go to the record before a built-in runs,
// and what a built-in may have changed is read again afterwards.
#define VM_SAVE_STATE() (th->pc = pc, th->sp = sp, th->fp = fp)
#define VM_RELOAD_VM()                                              \
    (code = vm->code, code_size = vm->code_size, vars = vm->var_values, \
     var_types = vm->var_types, vars_num = usable_vars(vm),         \
     containers = vm->containers)
// A return: checks the frame, reads the count, the return address and the
// caller's frame, then lets BODY write the result into slot r_.
#define VM_RETURN(BODY)                                                              \
    {                                                                                \
        if (VEL_UNLIKELY(fp - 2 >= (size_t)VEL_STACK_SIZE - 2))                      \
            VM_FAULT(FAULT_CORRUPT_FRAME, 0);                                        \
        const int32_t count_ = slot_int(st[fp], ty[fp]);                             \
        const size_t r_ = fp + (size_t)(intptr_t)count_;                             \
        if (VEL_UNLIKELY(r_ >= (size_t)VEL_STACK_SIZE)) VM_FAULT(FAULT_CORRUPT_FRAME, 0); \
        const size_t ret_ = st[fp - 2].u;                                            \
        if (VEL_UNLIKELY(ret_ >= code_size)) VM_FAULT(FAULT_RETURN_ADDRESS, ret_);   \
        const size_t caller_fp_ = st[fp - 1].u;                                      \
        BODY;                                                                        \
        pc = ret_;                                                                   \
        fp = caller_fp_;                                                             \
        sp = r_;                                                                     \
        VM_TRANSFER();                                                               \
    }

#if VEL_VM_SWITCH_DISPATCH
#define VM_CASE(name) case OPCODE_##name:
#define VM_NEXT() continue
    for (;;) {
        if (VEL_UNLIKELY(!*active)) goto run_end;
        w = code[pc++];
        switch (vel_op_code(w)) {
#else
#define VM_CASE(name) op_##name:
#define VM_NEXT()                                    \
    {                                                \
        if (VEL_UNLIKELY(!*active)) goto run_end;    \
        w = code[pc++];                              \
        goto *dispatch[vel_op_code(w)];              \
    }
    {
        // Words whose low six bits are 45..63 act as NOP.
        static const void *const dispatch[64] = {
#define VM_LABEL(name, kind) &&op_##name,
            VEL_VM_OPCODES(VM_LABEL)
#undef VM_LABEL
            &&op_NOP, &&op_NOP, &&op_NOP, &&op_NOP, &&op_NOP, &&op_NOP, &&op_NOP,
            &&op_NOP, &&op_NOP, &&op_NOP, &&op_NOP, &&op_NOP, &&op_NOP, &&op_NOP,
            &&op_NOP, &&op_NOP, &&op_NOP, &&op_NOP, &&op_NOP,
        };
        static_assert(sizeof(dispatch) / sizeof(dispatch[0]) == 64, "one label per opcode bits");
        VM_NEXT();
#endif

        VM_CASE(NOP) { VM_NEXT(); }

        VM_CASE(HALT)
        {
            // Only the guard words past the code hold a HALT there.
            if (VEL_UNLIKELY(pc > code_size)) VM_FAULT(FAULT_PAST_END, 0);
            th->active = 0;
            goto run_end;
        }

        VM_CASE(PUSH_I)
        {
            VM_NEED_PUSH();
            --sp;
            put_bits(&st[sp], code[pc++]);
            ty[sp] = VEL_TYPE_INT;
            VM_NEXT();
        }

        VM_CASE(PUSH_i)
        {
            VM_NEED_PUSH();
            --sp;
            put_int(&st[sp], vel_op_simm(w));
            ty[sp] = VEL_TYPE_INT;
            VM_NEXT();
        }

        VM_CASE(PUSH_F)
        {
            VM_NEED_PUSH();
            --sp;
            put_bits(&st[sp], code[pc++]);
            ty[sp] = VEL_TYPE_FLOAT;
            VM_NEXT();
        }

        VM_CASE(PUSH_v)
        {
            const uint32_t v = vel_op_uimm(w);
            VM_NEED_PUSH();
            --sp;
            // A variable number past the table reads as integer 0.
            if (VEL_LIKELY(v < vars_num)) {
                st[sp] = vars[v];
                ty[sp] = var_types[v];
            } else {
                st[sp].raw = 0;
                ty[sp] = VEL_TYPE_INT;
            }
            VM_NEXT();
        }

        VM_CASE(GO)
        {
            VM_NEED_POP(1);
            const uint32_t a = slot_address(st[sp], ty[sp]);
            const uint32_t raw = st[sp].u;
            sp++;
            if (VEL_UNLIKELY((a & VEL_CODE_ADDR_TAG_MASK) != VEL_CODE_ADDR_TAG ||
                             (a & VEL_CODE_ADDR_INDEX_MASK) >= code_size)) {
                bad_go(pc, raw, vm);
                VM_TRANSFER();
            }
            pc = a & VEL_CODE_ADDR_INDEX_MASK;
            VM_TRANSFER();
        }

        VM_CASE(JMP_i)
        {
            const size_t target = pc - 1 + (size_t)(intptr_t)vel_op_simm(w);
            if (VEL_UNLIKELY(target >= code_size)) VM_FAULT(FAULT_JUMP, (int64_t)target);
            pc = target;
            VM_TRANSFER();
        }

        VM_CASE(JMP_IF_FALSE_i)
        {
            VM_NEED_POP(1);
            const uint8_t t = ty[sp];
            const vel_vm_value &v = st[sp];
            sp++;
            // False is integer 0 or float +-0.0; other type bytes never jump.
            if (t == VEL_TYPE_INT ? v.i == 0 : (t == VEL_TYPE_FLOAT && v.f == 0.0f)) {
                const size_t target = pc - 1 + (size_t)(intptr_t)vel_op_simm(w);
                if (VEL_UNLIKELY(target >= code_size)) VM_FAULT(FAULT_JUMP, (int64_t)target);
                pc = target;
            }
            VM_TRANSFER();
        }

        VM_CASE(SAVE_TO_VAR_v)
        {
            const uint32_t v = vel_op_uimm(w);
            VM_NEED_POP(1);
            // A variable number past the table stores nothing.
            if (VEL_LIKELY(v < vars_num)) {
                vars[v] = st[sp];
                var_types[v] = ty[sp];
            }
            sp++;
            VM_NEXT();
        }

        VM_CASE(SAVE_TO_PROP_I)
        {
            const uint32_t v = code[pc++];
            VM_NEED_POP(2);
            save_property(v, st[sp + 1].i, st[sp], ty[sp], vm);
            sp += 2;
            VM_NEXT();
        }

        VM_CASE(LOAD_FROM_PROP_I)
        {
            const uint32_t v = code[pc++];
            VM_NEED_POP(1);
            load_property(v, &st[sp], &ty[sp], vm);
            VM_NEXT();
        }

        VM_CASE(SAVE_TO_MEM)
        {
            VM_NEED_POP(3);
            sp = store_mem(containers, st, ty, sp);
            VM_NEXT();
        }

        VM_CASE(SAVE_TO_MEM_2D)
        {
            VM_NEED_POP(4);
            sp = store_mem_2d(containers, st, ty, sp);
            VM_NEXT();
        }

        VM_CASE(LOAD_FROM_MEM)
        {
            VM_NEED_POP(2);
            sp = load_mem(containers, st, ty, sp);
            VM_NEXT();
        }

        VM_CASE(LOAD_FROM_MEM_2D)
        {
            VM_NEED_POP(3);
            sp = load_mem_2d(containers, st, ty, sp);
            VM_NEXT();
        }

        VM_CASE(SAVE_TO_STACKFRAME_i)
        {
            const size_t s = fp + (size_t)(intptr_t)vel_op_simm(w);
            VM_NEED_POP(1);
            if (VEL_UNLIKELY(s >= (size_t)VEL_STACK_SIZE))
                VM_FAULT(FAULT_FRAME_OFFSET, (int64_t)(intptr_t)s);
            st[s] = st[sp];
            ty[s] = ty[sp];
            sp++;
            VM_NEXT();
        }

        VM_CASE(LOAD_FROM_STACKFRAME_i)
        {
            const size_t s = fp + (size_t)(intptr_t)vel_op_simm(w);
            if (VEL_UNLIKELY(s >= (size_t)VEL_STACK_SIZE))
                VM_FAULT(FAULT_FRAME_OFFSET, (int64_t)(intptr_t)s);
            VM_NEED_PUSH();
            --sp;
            st[sp] = st[s];
            ty[sp] = ty[s];
            VM_NEXT();
        }

        VM_CASE(SUB) VM_BINARY(OPCODE_SUB)
        VM_CASE(ADD) VM_BINARY(OPCODE_ADD)
        VM_CASE(MUL) VM_BINARY(OPCODE_MUL)
        VM_CASE(IDIV) VM_BINARY(OPCODE_IDIV)
        VM_CASE(DIV) VM_BINARY(OPCODE_DIV)
        VM_CASE(MOD) VM_BINARY(OPCODE_MOD)
        VM_CASE(AND) VM_BINARY(OPCODE_AND)
        VM_CASE(OR) VM_BINARY(OPCODE_OR)
        VM_CASE(XOR) VM_BINARY(OPCODE_XOR)
        VM_CASE(ANDAND) VM_BINARY(OPCODE_ANDAND)
        VM_CASE(OROR) VM_BINARY(OPCODE_OROR)
        VM_CASE(EQ) VM_BINARY(OPCODE_EQ)
        VM_CASE(NEQ) VM_BINARY(OPCODE_NEQ)
        VM_CASE(LESS) VM_BINARY(OPCODE_LESS)
        VM_CASE(LEQ) VM_BINARY(OPCODE_LEQ)
        VM_CASE(GREATER) VM_BINARY(OPCODE_GREATER)
        VM_CASE(GEQ) VM_BINARY(OPCODE_GEQ)
        VM_CASE(LSHIFT) VM_BINARY(OPCODE_LSHIFT)
        VM_CASE(RSHIFT) VM_BINARY(OPCODE_RSHIFT)

        VM_CASE(NEG)
        {
            VM_NEED_POP(1);
            if (ty[sp] == VEL_TYPE_INT)
                put_bits(&st[sp], 0u - st[sp].u);
            else if (ty[sp] == VEL_TYPE_FLOAT)
                put_bits(&st[sp], st[sp].u ^ 0x80000000u);
            VM_NEXT();
        }

        VM_CASE(CALL_BUILTIN_FN)
        {
            // The parameters are slots sp .. sp + count - 1 and the result goes
            // to the last of them, or to the free slot sp - 1 without any: so
            // both the top and the bottom of that range must lie in the stack.
            const uint32_t count = vel_op_builtin_count(w);
            const size_t end = sp + count;
            if (VEL_UNLIKELY(end - 1 >= (size_t)VEL_STACK_SIZE))
                VM_FAULT(end == 0 ? FAULT_STACK_OVERFLOW : FAULT_STACK_UNDERFLOW, 0);
            VM_SAVE_STATE();
            call_builtin(vel_op_builtin(w), count, sp, pc, th, vm);
            VM_RELOAD_VM();
            sp = end - 1;
            VM_NEXT();
        }

        VM_CASE(CALL_BUILTIN_FN_VOID)
        {
            const uint32_t count = vel_op_builtin_count(w);
            const size_t end = sp + count;
            if (VEL_UNLIKELY(end - 1 >= (size_t)VEL_STACK_SIZE))
                VM_FAULT(end == 0 ? FAULT_STACK_OVERFLOW : FAULT_STACK_UNDERFLOW, 0);
            VM_SAVE_STATE();
            call_builtin(vel_op_builtin(w), count, sp, pc, th, vm);
            VM_RELOAD_VM();
            sp = end;
            VM_NEXT();
        }

        VM_CASE(CALL_i)
        {
            // The address is on top with the n arguments below it; the frame
            // takes the address slot and the two slots above the top.
            const uint32_t n = vel_op_uimm(w);
            if (VEL_UNLIKELY(sp + n >= (size_t)VEL_STACK_SIZE)) VM_FAULT(FAULT_STACK_UNDERFLOW, 0);
            if (VEL_UNLIKELY(sp < 2)) VM_FAULT(FAULT_STACK_OVERFLOW, 0);
            const uint32_t a = slot_address(st[sp], ty[sp]);
            if (VEL_UNLIKELY((a & VEL_CODE_ADDR_TAG_MASK) != VEL_CODE_ADDR_TAG ||
                             (a & VEL_CODE_ADDR_INDEX_MASK) >= code_size)) {
                // The call yields integer 0 in place of the address and the
                // arguments, as a completed call would leave its result.
                bad_call(pc, n, a, vm);
                sp += n;
                put_int(&st[sp], 0);
                ty[sp] = VEL_TYPE_INT;
                VM_TRANSFER();
            }
            put_bits(&st[sp], n);
            ty[sp] = VEL_TYPE_INT;
            put_bits(&st[sp - 1], (uint32_t)fp);
            put_bits(&st[sp - 2], (uint32_t)pc);
            fp = sp;
            sp -= 2;
            pc = a & VEL_CODE_ADDR_INDEX_MASK;
            VM_TRANSFER();
        }

        VM_CASE(INC_SP_i)
        {
            const int32_t imm = vel_op_simm(w);
            const size_t nsp = sp + (size_t)(intptr_t)imm;
            if (VEL_UNLIKELY(nsp > (size_t)VEL_STACK_SIZE))
                VM_FAULT(imm < 0 ? FAULT_STACK_OVERFLOW : FAULT_STACK_UNDERFLOW, 0);
            sp = nsp;
            VM_NEXT();
        }

        VM_CASE(RET_i)
        VM_RETURN((put_int(&st[r_], vel_op_simm(w)), ty[r_] = VEL_TYPE_INT))

        VM_CASE(RET_I)
        VM_RETURN((put_bits(&st[r_], code[pc]), ty[r_] = VEL_TYPE_INT))

        VM_CASE(RET)
        {
            VM_NEED_POP(1);
            VM_RETURN((st[r_] = st[sp], ty[r_] = ty[sp]))
        }

#if VEL_VM_SWITCH_DISPATCH
            default: VM_NEXT();
        }
    }
#else
    }
#endif

run_end:
    th->pc = pc;
    th->sp = sp;
    th->fp = fp;
    return resumable;

#undef VM_TRANSFER
#undef VM_FAULT
#undef VM_NEED_PUSH
#undef VM_NEED_POP
#undef VM_BINARY
#undef VM_SAVE_STATE
#undef VM_RELOAD_VM
#undef VM_RETURN
#undef VM_CASE
#undef VM_NEXT
    // clang-format on
}

#if !VEL_VM_SWITCH_DISPATCH
// ---------------------------------------------------------------------------
// The fast loop, over the translation (vm_translate.h). It needs labels as
// values; the switch build runs every word through the checking loop. Each entry's handler
// runs without the stack, frame and jump checks: the translation checked the
// jump targets and the variable numbers once, and what a straight run needs
// of the stack and the frame is checked when control arrives at its first
// word, by a jump, a call, a return or the start of the run. A run whose
// needs are not met is handed to the checking loop, which then reports the
// fault at the word that makes it, exactly as it always has. The active
// byte is read on those arrivals and after every built-in call, so a stop
// asked for by another thread takes effect within one straight run.

VEL_INLINE bool value_false(const vel_vm_value &v, uint8_t t)
{
    // False is integer 0 or float +-0.0; other type bytes never jump.
    return t == VEL_TYPE_INT ? v.i == 0 : (t == VEL_TYPE_FLOAT && v.f == 0.0f);
}

VEL_INLINE vel_vm_value constant_value(int32_t bits)
{
    vel_vm_value v;
    v.raw = (int64_t)(uint32_t)bits;
    return v;
}

// x + k for an index taken from a local that holds no integer: the sum by
// the ADD rule, then truncated as an index is.
VEL_COLD uint32_t odd_index(vel_vm_value v, uint8_t t, int32_t k)
{
    binary_op<OPCODE_ADD>(&v, &t, constant_value(k), VEL_TYPE_INT);
    return (uint32_t)slot_int(v, t);
}

// The index of a fused element access: local slot s plus the constant k,
// as the pushes, the ADD and the access would make it.
VEL_INLINE uint32_t local_index(const vel_vm_value *st, const uint8_t *ty, size_t s, int32_t k)
{
    if (VEL_LIKELY(ty[s] == VEL_TYPE_INT)) return st[s].u + (uint32_t)k;
    return odd_index(st[s], ty[s], k);
}

// Slot to := slot from, value and type byte.
VEL_INLINE void copy_slot(vel_vm_value *st, uint8_t *ty, size_t to, size_t from)
{
    st[to] = st[from];
    ty[to] = ty[from];
}

// The element of a LLL_LOAD_MEM_2D entry: container local a at x = local b
// + e and y = local c + f.
VEL_INLINE void local_element_2d(vel_vm_container *const *table, const vel_vm_value *st,
                                 const uint8_t *ty, size_t fp, const vel_xop &x,
                                 vel_vm_value *out, uint8_t *type)
{
    const uint32_t xi = local_index(st, ty, fp + (size_t)(intptr_t)x.b, x.e);
    const uint32_t yi = local_index(st, ty, fp + (size_t)(intptr_t)x.c, x.f);
    load_element_2d(table, st[fp + (size_t)(intptr_t)x.a].i, xi, yi, out, type);
}

// The element of a LLL_LOAD_MEM_2D entry when it is one of an INT32
// container, else null.
VEL_INLINE const int32_t *int32_element_2d(vel_vm_container *const *table, const vel_vm_value *st,
                                           const uint8_t *ty, size_t fp, const vel_xop &x)
{
    const int32_t c = st[fp + (size_t)(intptr_t)x.a].i;
    if (VEL_UNLIKELY((uint32_t)c >= (uint32_t)VEL_MAX_CONTAINERS || !table)) return nullptr;
    const vel_vm_container *k = table[c];
    if (VEL_UNLIKELY(!k || k->type != VEL_INT32 || !k->data)) return nullptr;
    const uint32_t xi = local_index(st, ty, fp + (size_t)(intptr_t)x.b, x.e);
    const uint32_t yi = local_index(st, ty, fp + (size_t)(intptr_t)x.c, x.f);
    const uint32_t i = xi + yi * (uint32_t)k->xsize;
    if (VEL_UNLIKELY((int64_t)i >= k->size)) return nullptr;
    return static_cast<const int32_t *>(k->data) + i;
}

// A local plus an integer constant, by the ADD rule, into *v and *t.
VEL_INLINE void local_plus(const vel_vm_value &l, uint8_t lt, int32_t k, vel_vm_value *v,
                           uint8_t *t)
{
    *v = l;
    *t = lt;
    if (VEL_LIKELY(lt == VEL_TYPE_INT))
        put_int(v, (int32_t)(l.u + (uint32_t)k));
    else
        binary_op<OPCODE_ADD>(v, t, constant_value(k), VEL_TYPE_INT);
}

// Local slot s += the integer constant k, by the ADD rule.
VEL_INLINE void increment_local(vel_vm_value *st, uint8_t *ty, size_t s, int32_t k)
{
    const vel_vm_value l = st[s];
    local_plus(l, ty[s], k, &st[s], &ty[s]);
}

// l OP r for the operator of a fused pair: e is 0 for SUB, 1 for ADD and
// 2 for MUL (their distance from SUB among the opcodes).
VEL_INLINE void pair_op(int32_t e, vel_vm_value *l, uint8_t *lt, const vel_vm_value &r, uint8_t rt)
{
    static_assert(OPCODE_ADD == OPCODE_SUB + 1 && OPCODE_MUL == OPCODE_SUB + 2,
                  "the pair operators follow SUB");
    if (e == 0)
        binary_op<OPCODE_SUB>(l, lt, r, rt);
    else if (e == 1)
        binary_op<OPCODE_ADD>(l, lt, r, rt);
    else
        binary_op<OPCODE_MUL>(l, lt, r, rt);
}

// The bits of a float constant of an entry.
VEL_INLINE float float_of_bits(int32_t bits)
{
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// The third operator of a float chain; a chain of two has none.
constexpr uint32_t CHAIN_OP_SUB = OPCODE_SUB;
constexpr uint32_t CHAIN_OP_ADD = OPCODE_ADD;
constexpr uint32_t CHAIN_OP_MUL = OPCODE_MUL;
constexpr uint32_t CHAIN_OP_NONE = VEL_OPCODES_NUM;

template <uint32_t OP> VEL_INLINE float chain_step(float l, float r)
{
    if constexpr (OP == CHAIN_OP_NONE)
        return l;
    else
        return float_op<OP, float>(l, r);
}

// True when both type bytes say float: the guard of the float forms.
VEL_INLINE bool both_float(uint8_t a, uint8_t b)
{
    return ((uint32_t)a << 8 | b) == (VEL_TYPE_FLOAT << 8 | VEL_TYPE_FLOAT);
}

// Stores where the fast loop stopped into the thread record. Every way out
// of the dispatch loop goes through this call, out of line and marked cold
// on purpose: clang's estimate of block weights, which its optimisations ask
// for again and again, can then weigh the loop at its first exit. With an
// exit it cannot weigh it scans the whole loop once more for every checked
// access inside it, and under the sanitizers of the fuzzing build that grew
// with the square of the number of steps, to many minutes for this file.
[[gnu::cold, gnu::noinline]] void leave_fast_loop(vel_vm_thread *th, size_t pc, size_t sp,
                                                  size_t fp)
{
    th->pc = pc;
    th->sp = sp;
    th->fp = fp;
}

// With th null, gives the table of handler addresses (by vel_xop_code) that
// the translation stores in its entries; otherwise runs th until it ends
// (null) or until word th->pc needs the checking loop (the table again).
VEL_OWN_DISPATCH const void *const *interpret_fast(vel_vm_thread *th, vel_vm *vm,
                                                   const vel_xcode *xc)
{
    // clang-format off
    static const void *const handlers[VEL_XOPS_NUM] = {
#define XM_LABEL(name, kind) &&x_##name,
        VEL_VM_OPCODES(XM_LABEL)
#undef XM_LABEL
#define VEL_XOP_X(name) &&x_##name,
        VEL_XOPS_FUSED
#undef VEL_XOP_X
    };
    if (!th) return handlers;

    const vel_xop *const ops = xc->ops;
    const vel_xneed *const need = xc->need;
    const size_t code_size = xc->code_size;
    vel_vm_value *const st = th->stack;
    uint8_t *const ty = th->stack_types;
    const volatile uint8_t *const active = &th->active;
    vel_vm_value *vars = vm->var_values;
    uint8_t *var_types = vm->var_types;
    vel_vm_container *const *containers = vm->containers;
    size_t sp = th->sp;
    size_t fp = th->fp;
    const vel_xop *ip = nullptr;
    size_t pc = th->pc;  // the word index where the loop stops or hands over

// The index of the current entry's word, and of the word after it.
#define XM_AT() ((size_t)(ip - ops))
#define XM_NEXT(n)                 \
    {                              \
        ip += (n);                 \
        goto *ip->handler;         \
    }
#define XM_NEXT_LEN() XM_NEXT(ip->len)
// Arrival at word index T by a jump, call or return.
#define XM_ENTER(T)                                                                  \
    {                                                                                \
        pc = (T);                                                                    \
        if (VEL_UNLIKELY(!*active)) goto run_end;                                    \
        const vel_xneed &n_ = need[pc];                                              \
        if (VEL_UNLIKELY((uint64_t)((int64_t)sp + n_.sp_lo) > n_.sp_span ||          \
                         (uint64_t)((int64_t)fp + n_.fp_lo) > n_.fp_span))           \
            goto hand_over;                                                          \
        ip = &ops[pc];                                                               \
        goto *ip->handler;                                                           \
    }
// The current word goes to the checking loop.
#define XM_CHECKED()        \
    {                       \
        pc = XM_AT();       \
        goto hand_over;     \
    }
#define XM_BINARY(OP)                                              \
    x_##OP:                                                        \
    {                                                              \
        binary_op<OPCODE_##OP>(&st[sp + 1], &ty[sp + 1], st[sp], ty[sp]); \
        sp++;                                                      \
        XM_NEXT(1);                                                \
    }
// The fused forms of a binary operator; the result is pushed (LL, LK) or
// replaces the top (SL, SK).
#define XM_FORMS(OP)                                                                 \
    x_LL_##OP:                                                                       \
    {                                                                                \
        const size_t l_ = fp + (size_t)(intptr_t)ip->a, r_ = fp + (size_t)(intptr_t)ip->b; \
        --sp;                                                                        \
        st[sp] = st[l_];                                                             \
        ty[sp] = ty[l_];                                                             \
        binary_op<OPCODE_##OP>(&st[sp], &ty[sp], st[r_], ty[r_]);                    \
        XM_NEXT_LEN();                                                               \
    }                                                                                \
    x_LK_##OP:                                                                       \
    {                                                                                \
        const size_t l_ = fp + (size_t)(intptr_t)ip->a;                              \
        --sp;                                                                        \
        st[sp] = st[l_];                                                             \
        ty[sp] = ty[l_];                                                             \
        binary_op<OPCODE_##OP>(&st[sp], &ty[sp], constant_value(ip->b), ip->t);      \
        XM_NEXT_LEN();                                                               \
    }                                                                                \
    x_SL_##OP:                                                                       \
    {                                                                                \
        const size_t r_ = fp + (size_t)(intptr_t)ip->b;                              \
        binary_op<OPCODE_##OP>(&st[sp], &ty[sp], st[r_], ty[r_]);                    \
        XM_NEXT_LEN();                                                               \
    }                                                                                \
    x_SK_##OP:                                                                       \
    {                                                                                \
        binary_op<OPCODE_##OP>(&st[sp], &ty[sp], constant_value(ip->b), ip->t);      \
        XM_NEXT_LEN();                                                               \
    }                                                                                \
    x_KL_##OP:                                                                       \
    {                                                                                \
        const size_t r_ = fp + (size_t)(intptr_t)ip->b;                              \
        --sp;                                                                        \
        st[sp] = constant_value(ip->a);                                              \
        ty[sp] = ip->t;                                                              \
        binary_op<OPCODE_##OP>(&st[sp], &ty[sp], st[r_], ty[r_]);                    \
        XM_NEXT_LEN();                                                               \
    }
// The same with the result saved to local c instead of pushed (LL, LK) or
// left on top (SL, SK, which then pop their operand).
#define XM_STORE_FORMS(OP)                                                           \
    x_LLS_##OP:                                                                      \
    {                                                                                \
        const size_t l_ = fp + (size_t)(intptr_t)ip->a, r_ = fp + (size_t)(intptr_t)ip->b; \
        vel_vm_value v_ = st[l_];                                                    \
        uint8_t t_ = ty[l_];                                                         \
        binary_op<OPCODE_##OP>(&v_, &t_, st[r_], ty[r_]);                            \
        XM_SAVE_LOCAL(v_, t_);                                                       \
    }                                                                                \
    x_LKS_##OP:                                                                      \
    {                                                                                \
        const size_t l_ = fp + (size_t)(intptr_t)ip->a;                              \
        vel_vm_value v_ = st[l_];                                                    \
        uint8_t t_ = ty[l_];                                                         \
        binary_op<OPCODE_##OP>(&v_, &t_, constant_value(ip->b), ip->t);              \
        XM_SAVE_LOCAL(v_, t_);                                                       \
    }                                                                                \
    x_SLS_##OP:                                                                      \
    {                                                                                \
        const size_t r_ = fp + (size_t)(intptr_t)ip->b;                              \
        vel_vm_value v_ = st[sp];                                                    \
        uint8_t t_ = ty[sp];                                                         \
        sp++;                                                                        \
        binary_op<OPCODE_##OP>(&v_, &t_, st[r_], ty[r_]);                            \
        XM_SAVE_LOCAL(v_, t_);                                                       \
    }                                                                                \
    x_SKS_##OP:                                                                      \
    {                                                                                \
        vel_vm_value v_ = st[sp];                                                    \
        uint8_t t_ = ty[sp];                                                         \
        sp++;                                                                        \
        binary_op<OPCODE_##OP>(&v_, &t_, constant_value(ip->b), ip->t);              \
        XM_SAVE_LOCAL(v_, t_);                                                       \
    }
#define XM_SAVE_LOCAL(V, T)                                                          \
    {                                                                                \
        const size_t s_ = fp + (size_t)(intptr_t)ip->c;                              \
        st[s_] = V;                                                                  \
        ty[s_] = T;                                                                  \
        XM_NEXT_LEN();                                                               \
    }
// A comparison of two operands and the conditional jump on its result.
#define XM_BRANCH(OP, LEFT, LEFT_TYPE, RIGHT, RIGHT_TYPE)                            \
    {                                                                                \
        vel_vm_value v_ = LEFT;                                                      \
        uint8_t t_ = LEFT_TYPE;                                                      \
        binary_op<OPCODE_##OP>(&v_, &t_, RIGHT, RIGHT_TYPE);                         \
        if (value_false(v_, t_)) XM_ENTER((size_t)ip->c);                            \
        XM_NEXT_LEN();                                                               \
    }
#define XM_COMPARE_FORMS(OP)                                                         \
    x_SS_JF_##OP:                                                                    \
    sp += 2;                                                                         \
    XM_BRANCH(OP, st[sp - 1], ty[sp - 1], st[sp - 2], ty[sp - 2])                    \
    x_LL_JF_##OP:                                                                    \
    XM_BRANCH(OP, st[fp + (size_t)(intptr_t)ip->a], ty[fp + (size_t)(intptr_t)ip->a],  \
              st[fp + (size_t)(intptr_t)ip->b], ty[fp + (size_t)(intptr_t)ip->b])      \
    x_LK_JF_##OP:                                                                    \
    XM_BRANCH(OP, st[fp + (size_t)(intptr_t)ip->a], ty[fp + (size_t)(intptr_t)ip->a],  \
              constant_value(ip->b), ip->t)                                          \
    x_SK_JF_##OP:                                                                    \
    sp++;                                                                            \
    XM_BRANCH(OP, st[sp - 1], ty[sp - 1], constant_value(ip->b), ip->t)              \
    x_SL_JF_##OP:                                                                    \
    sp++;                                                                            \
    XM_BRANCH(OP, st[sp - 1], ty[sp - 1], st[fp + (size_t)(intptr_t)ip->b],           \
              ty[fp + (size_t)(intptr_t)ip->b])
#define XM_BOUND_FORMS(OP)                                                           \
    x_LLK_JF_##OP:                                                                   \
    {                                                                                \
        const size_t l_ = fp + (size_t)(intptr_t)ip->a, r_ = fp + (size_t)(intptr_t)ip->b; \
        vel_vm_value rv_;                                                            \
        uint8_t rt_;                                                                 \
        local_plus(st[r_], ty[r_], ip->d, &rv_, &rt_);                               \
        XM_BRANCH(OP, st[l_], ty[l_], rv_, rt_)                                      \
    }                                                                                \
    x_LLOPK_JF_##OP:                                                                 \
    {                                                                                \
        const size_t l_ = fp + (size_t)(intptr_t)ip->a, r_ = fp + (size_t)(intptr_t)ip->b; \
        vel_vm_value lv_ = st[l_];                                                   \
        uint8_t lt_ = ty[l_];                                                        \
        pair_op(ip->e, &lv_, &lt_, st[r_], ty[r_]);                                  \
        XM_BRANCH(OP, lv_, lt_, constant_value(ip->d), ip->t)                        \
    }
#define XM_ELEMENT_COMPARE_FORMS(OP)                                                 \
    x_VLL_JF_##OP:                                                                   \
    {                                                                                \
        const size_t i_ = fp + (size_t)(intptr_t)ip->b, r_ = fp + (size_t)(intptr_t)ip->d; \
        vel_vm_value v_;                                                             \
        uint8_t t_;                                                                  \
        load_element(containers, vars[ip->a].i, (uint32_t)slot_int(st[i_], ty[i_]), &v_, &t_); \
        binary_op<OPCODE_##OP>(&v_, &t_, st[r_], ty[r_]);                            \
        if (value_false(v_, t_)) XM_ENTER((size_t)ip->c);                            \
        XM_NEXT_LEN();                                                               \
    }
// The float forms: the type bytes of the locals are checked, and a local
// that holds no float sends the entry to its general form.
#define XM_FLOAT_STORE_FORMS(OP)                                                     \
    x_FLLS_##OP:                                                                     \
    {                                                                                \
        const size_t l_ = fp + (size_t)(intptr_t)ip->a, r_ = fp + (size_t)(intptr_t)ip->b; \
        if (VEL_UNLIKELY(!both_float(ty[l_], ty[r_]))) goto x_LLS_##OP;             \
        const size_t s_ = fp + (size_t)(intptr_t)ip->c;                              \
        put_float(&st[s_], float_op<OPCODE_##OP, float>(st[l_].f, st[r_].f));        \
        ty[s_] = VEL_TYPE_FLOAT;                                                     \
        XM_NEXT_LEN();                                                               \
    }
// Float chains: locals b, c and d (the second local again in a chain of
// two) and, from a local, the first local a must hold floats.
#define XM_CHAIN_FLOATS_L                                                            \
    (both_float(ty[fp + (size_t)(intptr_t)ip->a], ty[b_]) && both_float(ty[c_], ty[d_]))
#define XM_CHAIN_FLOATS_K (both_float(ty[b_], ty[c_]) && ty[d_] == VEL_TYPE_FLOAT)
#define XM_CHAIN_FIRST_L st[fp + (size_t)(intptr_t)ip->a].f
#define XM_CHAIN_FIRST_K float_of_bits(ip->a)
#define XM_FLOAT_CHAIN(K, A, B, C)                                                   \
    x_F##K##CHAIN_##A##_##B##_##C:                                                   \
    {                                                                                \
        const size_t b_ = fp + (size_t)(intptr_t)ip->b, c_ = fp + (size_t)(intptr_t)ip->c; \
        const size_t d_ = fp + (size_t)(intptr_t)ip->d;                              \
        if (VEL_UNLIKELY(!XM_CHAIN_FLOATS_##K)) goto x_CHAIN_SAVE;                   \
        float v_ = float_op<OPCODE_##A, float>(XM_CHAIN_FIRST_##K, st[b_].f);        \
        v_ = float_op<OPCODE_##B, float>(v_, st[c_].f);                              \
        v_ = chain_step<CHAIN_OP_##C>(v_, st[d_].f);                                 \
        const size_t s_ = fp + (size_t)(intptr_t)ip->f;                              \
        put_float(&st[s_], v_);                                                      \
        ty[s_] = VEL_TYPE_FLOAT;                                                     \
        XM_NEXT_LEN();                                                               \
    }
// JF jumps to word c when the comparison fails, JT when it holds (a JMP_i
// skipped by the conditional jump); the general forms of JT compute as
// LLOPK_JF does and then branch the other way round.
#define XM_FLOAT_BOUND_PAIR(OP, AR)                                                  \
    x_FLLOPK_JF_##OP##_##AR:                                                         \
    {                                                                                \
        const size_t l_ = fp + (size_t)(intptr_t)ip->a, r_ = fp + (size_t)(intptr_t)ip->b; \
        if (VEL_UNLIKELY(!both_float(ty[l_], ty[r_]))) goto x_LLOPK_JF_##OP;         \
        const float v_ = float_op<OPCODE_##AR, float>(st[l_].f, st[r_].f);           \
        if (!float_op<OPCODE_##OP, int32_t>(v_, float_of_bits(ip->d)))               \
            XM_ENTER((size_t)ip->c);                                                 \
        XM_NEXT_LEN();                                                               \
    }                                                                                \
    x_FLLOPK_JT_##OP##_##AR:                                                         \
    {                                                                                \
        const size_t l_ = fp + (size_t)(intptr_t)ip->a, r_ = fp + (size_t)(intptr_t)ip->b; \
        bool holds_;                                                                 \
        if (VEL_LIKELY(both_float(ty[l_], ty[r_]))) {                                \
            const float v_ = float_op<OPCODE_##AR, float>(st[l_].f, st[r_].f);       \
            holds_ = float_op<OPCODE_##OP, int32_t>(v_, float_of_bits(ip->d)) != 0;  \
        } else {                                                                     \
            vel_vm_value lv_ = st[l_];                                               \
            uint8_t lt_ = ty[l_];                                                    \
            pair_op(ip->e, &lv_, &lt_, st[r_], ty[r_]);                              \
            binary_op<OPCODE_##OP>(&lv_, &lt_, constant_value(ip->d), ip->t);        \
            holds_ = !value_false(lv_, lt_);                                         \
        }                                                                            \
        if (holds_) XM_ENTER((size_t)ip->c);                                         \
        XM_NEXT_LEN();                                                               \
    }
#define XM_FLOAT_BOUND_FORMS(OP) \
    XM_FLOAT_BOUND_PAIR(OP, SUB) XM_FLOAT_BOUND_PAIR(OP, ADD) XM_FLOAT_BOUND_PAIR(OP, MUL)
// A return: the frame is read as the checking loop reads it, and anything
// it would refuse goes to it.
#define XM_RETURN(BODY)                                                              \
    {                                                                                \
        if (VEL_UNLIKELY(fp - 2 >= (size_t)VEL_STACK_SIZE - 2)) XM_CHECKED();        \
        const int32_t count_ = slot_int(st[fp], ty[fp]);                             \
        const size_t r_ = fp + (size_t)(intptr_t)count_;                             \
        const size_t ret_ = st[fp - 2].u;                                            \
        if (VEL_UNLIKELY(r_ >= (size_t)VEL_STACK_SIZE || ret_ >= code_size)) XM_CHECKED(); \
        const size_t caller_fp_ = st[fp - 1].u;                                      \
        BODY;                                                                        \
        fp = caller_fp_;                                                             \
        sp = r_;                                                                     \
        XM_ENTER(ret_);                                                              \
    }
// After a built-in: what it may have changed is read again, and a stop or
// a change of the code ends the fast run.
#define XM_AFTER_BUILTIN(SP)                                                         \
    {                                                                                \
        vars = vm->var_values;                                                       \
        var_types = vm->var_types;                                                   \
        containers = vm->containers;                                                 \
        sp = (SP);                                                                   \
        pc = XM_AT() + 1;                                                            \
        if (VEL_UNLIKELY(!*active)) goto run_end;                                    \
        if (VEL_UNLIKELY(vm->code != xc->code || vm->code_size != code_size ||      \
                         vm->code_generation != xc->generation))                     \
            goto hand_over;                                                          \
        XM_NEXT(1);                                                                  \
    }

    XM_ENTER(pc);

x_NOP:
    XM_NEXT(1);

x_HALT:
    {
        // Only the guard words past the code hold a HALT there.
        if (VEL_UNLIKELY(XM_AT() >= code_size)) XM_CHECKED();
        th->active = 0;
        pc = XM_AT() + 1;
        goto run_end;
    }

x_PUSH_I:
    --sp;
    put_bits(&st[sp], (uint32_t)ip->b);
    ty[sp] = VEL_TYPE_INT;
    XM_NEXT(2);

x_PUSH_i:
    --sp;
    put_int(&st[sp], ip->a);
    ty[sp] = VEL_TYPE_INT;
    XM_NEXT(1);

x_PUSH_F:
    --sp;
    put_bits(&st[sp], (uint32_t)ip->b);
    ty[sp] = VEL_TYPE_FLOAT;
    XM_NEXT(2);

x_PUSH_v:
    --sp;
    st[sp] = vars[ip->a];
    ty[sp] = var_types[ip->a];
    XM_NEXT(1);

x_GO:
    {
        const uint32_t a = slot_address(st[sp], ty[sp]);
        const uint32_t raw = st[sp].u;
        sp++;
        if (VEL_UNLIKELY((a & VEL_CODE_ADDR_TAG_MASK) != VEL_CODE_ADDR_TAG ||
                         (a & VEL_CODE_ADDR_INDEX_MASK) >= code_size)) {
            bad_go(XM_AT() + 1, raw, vm);
            XM_ENTER(XM_AT() + 1);
        }
        XM_ENTER(a & VEL_CODE_ADDR_INDEX_MASK);
    }

x_JMP_i:
    XM_ENTER((size_t)ip->c);

x_JMP_IF_FALSE_i:
    sp++;
    if (value_false(st[sp - 1], ty[sp - 1])) XM_ENTER((size_t)ip->c);
    XM_NEXT(1);

x_SAVE_TO_VAR_v:
    vars[ip->a] = st[sp];
    var_types[ip->a] = ty[sp];
    sp++;
    XM_NEXT(1);

x_SAVE_TO_PROP_I:
    save_property((uint32_t)ip->b, st[sp + 1].i, st[sp], ty[sp], vm);
    sp += 2;
    XM_NEXT(2);

x_LOAD_FROM_PROP_I:
    load_property((uint32_t)ip->b, &st[sp], &ty[sp], vm);
    XM_NEXT(2);

x_SAVE_TO_MEM:
    sp = store_mem(containers, st, ty, sp);
    XM_NEXT(1);

x_SAVE_TO_MEM_2D:
    sp = store_mem_2d(containers, st, ty, sp);
    XM_NEXT(1);

x_LOAD_FROM_MEM:
    sp = load_mem(containers, st, ty, sp);
    XM_NEXT(1);

x_LOAD_FROM_MEM_2D:
    sp = load_mem_2d(containers, st, ty, sp);
    XM_NEXT(1);

x_SAVE_TO_STACKFRAME_i:
    {
        const size_t s = fp + (size_t)(intptr_t)ip->a;
        st[s] = st[sp];
        ty[s] = ty[sp];
        sp++;
        XM_NEXT(1);
    }

x_LOAD_FROM_STACKFRAME_i:
    {
        const size_t s = fp + (size_t)(intptr_t)ip->a;
        --sp;
        st[sp] = st[s];
        ty[sp] = ty[s];
        XM_NEXT(1);
    }

    XM_BINARY(SUB)
    XM_BINARY(ADD)
    XM_BINARY(MUL)
    XM_BINARY(IDIV)
    XM_BINARY(DIV)
    XM_BINARY(MOD)
    XM_BINARY(AND)
    XM_BINARY(OR)
    XM_BINARY(XOR)
    XM_BINARY(ANDAND)
    XM_BINARY(OROR)
    XM_BINARY(EQ)
    XM_BINARY(NEQ)
    XM_BINARY(LESS)
    XM_BINARY(LEQ)
    XM_BINARY(GREATER)
    XM_BINARY(GEQ)
    XM_BINARY(LSHIFT)
    XM_BINARY(RSHIFT)

x_NEG:
    if (ty[sp] == VEL_TYPE_INT)
        put_bits(&st[sp], 0u - st[sp].u);
    else if (ty[sp] == VEL_TYPE_FLOAT)
        put_bits(&st[sp], st[sp].u ^ 0x80000000u);
    XM_NEXT(1);

x_CALL_BUILTIN_FN:
    th->pc = XM_AT() + 1;
    th->sp = sp;
    th->fp = fp;
    call_builtin((uint32_t)ip->a, (uint32_t)ip->b, sp, XM_AT() + 1, th, vm);
    XM_AFTER_BUILTIN(sp + (size_t)ip->b - 1);

x_CALL_BUILTIN_FN_VOID:
    th->pc = XM_AT() + 1;
    th->sp = sp;
    th->fp = fp;
    call_builtin((uint32_t)ip->a, (uint32_t)ip->b, sp, XM_AT() + 1, th, vm);
    XM_AFTER_BUILTIN(sp + (size_t)ip->b);

x_PUSH_V_CALL:
    --sp;
    st[sp] = vars[ip->a];
    ty[sp] = var_types[ip->a];
    ++ip;
    goto x_CALL_i;

x_CALL_i:
    {
        // The address is on top with the n arguments below it; the frame
        // takes the address slot and the two slots above the top.
        const uint32_t n = (uint32_t)ip->a;
        const uint32_t a = slot_address(st[sp], ty[sp]);
        const size_t ret = XM_AT() + 1;
        if (VEL_UNLIKELY((a & VEL_CODE_ADDR_TAG_MASK) != VEL_CODE_ADDR_TAG ||
                         (a & VEL_CODE_ADDR_INDEX_MASK) >= code_size)) {
            // The call yields integer 0 in place of the address and the
            // arguments, as a completed call would leave its result.
            bad_call(ret, n, a, vm);
            sp += n;
            put_int(&st[sp], 0);
            ty[sp] = VEL_TYPE_INT;
            XM_ENTER(ret);
        }
        put_bits(&st[sp], n);
        ty[sp] = VEL_TYPE_INT;
        put_bits(&st[sp - 1], (uint32_t)fp);
        put_bits(&st[sp - 2], (uint32_t)ret);
        fp = sp;
        sp -= 2;
        XM_ENTER(a & VEL_CODE_ADDR_INDEX_MASK);
    }

x_INC_SP_i:
    sp += (size_t)(intptr_t)ip->a;
    XM_NEXT(1);

x_RET_i:
    XM_RETURN((put_int(&st[r_], ip->a), ty[r_] = VEL_TYPE_INT))

x_RET_I:
    XM_RETURN((put_bits(&st[r_], (uint32_t)ip->b), ty[r_] = VEL_TYPE_INT))

x_RET:
    XM_RETURN((st[r_] = st[sp], ty[r_] = ty[sp]))

x_L_RET:
    XM_RETURN(copy_slot(st, ty, r_, fp + (size_t)(intptr_t)ip->a))

    VEL_XBINOPS(XM_FORMS)
    VEL_XSTOREOPS(XM_STORE_FORMS)
    VEL_XCOMPARES(XM_COMPARE_FORMS)
    VEL_XCOMPARES(XM_BOUND_FORMS)

    VEL_XFLOAT_ARITH(XM_FLOAT_STORE_FORMS)
    VEL_XCOMPARES(XM_ELEMENT_COMPARE_FORMS)
    VEL_XCOMPARES(XM_FLOAT_BOUND_FORMS)

    VEL_XFLOAT_CHAINS(XM_FLOAT_CHAIN)

x_INC_LOCAL:
    {
        increment_local(st, ty, fp + (size_t)(intptr_t)ip->a, ip->b);
        XM_NEXT_LEN();
    }

x_INC_LOCAL_JMP:
    {
        increment_local(st, ty, fp + (size_t)(intptr_t)ip->a, ip->b);
        XM_ENTER((size_t)ip->c);
    }

x_CHAIN_SAVE:
    {
        const int32_t e = ip->e;
        vel_vm_value v;
        uint8_t t;
        if (e & VEL_XCHAIN_CONSTANT) {
            v = constant_value(ip->a);
            t = ip->t;
        } else {
            v = st[fp + (size_t)(intptr_t)ip->a];
            t = ty[fp + (size_t)(intptr_t)ip->a];
        }
        const size_t b = fp + (size_t)(intptr_t)ip->b, c = fp + (size_t)(intptr_t)ip->c;
        pair_op(e & 3, &v, &t, st[b], ty[b]);
        pair_op((e >> 2) & 3, &v, &t, st[c], ty[c]);
        if ((e >> VEL_XCHAIN_COUNT_SHIFT & 3) == 3) {
            const size_t d = fp + (size_t)(intptr_t)ip->d;
            pair_op((e >> 4) & 3, &v, &t, st[d], ty[d]);
        }
        const size_t s = fp + (size_t)(intptr_t)ip->f;
        st[s] = v;
        ty[s] = t;
        XM_NEXT_LEN();
    }

x_PUSH_LLL:
    {
        sp -= 3;
        copy_slot(st, ty, sp + 2, fp + (size_t)(intptr_t)ip->a);
        copy_slot(st, ty, sp + 1, fp + (size_t)(intptr_t)ip->b);
        copy_slot(st, ty, sp, fp + (size_t)(intptr_t)ip->c);
        XM_NEXT(3);
    }

x_LLL_LOAD_MEM_2D:
    --sp;
    local_element_2d(containers, st, ty, fp, *ip, &st[sp], &ty[sp]);
    XM_NEXT_LEN();

x_LLL_LOAD_MEM_2D_ADD:
    {
        // An INT32 element added to an integer stays in registers.
        const int32_t *e = int32_element_2d(containers, st, ty, fp, *ip);
        if (VEL_LIKELY(e && ty[sp] == VEL_TYPE_INT)) {
            put_int(&st[sp], int_op<OPCODE_ADD>(st[sp].i, *e));
            XM_NEXT_LEN();
        }
        vel_vm_value v;
        uint8_t t;
        local_element_2d(containers, st, ty, fp, *ip, &v, &t);
        binary_op<OPCODE_ADD>(&st[sp], &ty[sp], v, t);
        XM_NEXT_LEN();
    }

x_PUSH_LL:
    {
        sp -= 2;
        copy_slot(st, ty, sp + 1, fp + (size_t)(intptr_t)ip->a);
        copy_slot(st, ty, sp, fp + (size_t)(intptr_t)ip->b);
        XM_NEXT(2);
    }

x_VL_LOAD_MEM:
    {
        const size_t s = fp + (size_t)(intptr_t)ip->b;
        const uint32_t i = (uint32_t)slot_int(st[s], ty[s]);
        --sp;
        load_element(containers, vars[ip->a].i, i, &st[sp], &ty[sp]);
        XM_NEXT(3);
    }

x_LL_LOAD_MEM:
    {
        const size_t s = fp + (size_t)(intptr_t)ip->b;
        const uint32_t i = (uint32_t)slot_int(st[s], ty[s]);
        const int32_t c = st[fp + (size_t)(intptr_t)ip->a].i;
        --sp;
        load_element(containers, c, i, &st[sp], &ty[sp]);
        XM_NEXT(3);
    }

x_LVL_LOAD_MEM_SAVE:
    {
        const size_t s = fp + (size_t)(intptr_t)ip->b;
        vel_vm_value v, l = st[fp + (size_t)(intptr_t)ip->a];
        uint8_t t, lt = ty[fp + (size_t)(intptr_t)ip->a];
        load_element(containers, vars[ip->c].i, (uint32_t)slot_int(st[s], ty[s]), &v, &t);
        pair_op(ip->e, &l, &lt, v, t);
        const size_t d = fp + (size_t)(intptr_t)ip->f;
        st[d] = l;
        ty[d] = lt;
        XM_NEXT_LEN();
    }

x_SL_LOAD_MEM:
    {
        const size_t s = fp + (size_t)(intptr_t)ip->b;
        load_element(containers, st[sp].i, (uint32_t)slot_int(st[s], ty[s]), &st[sp], &ty[sp]);
        XM_NEXT(2);
    }

x_SL_LOAD_MEM_2D:
    {
        const size_t s = fp + (size_t)(intptr_t)ip->b;
        const uint32_t y = (uint32_t)slot_int(st[s], ty[s]);
        const uint32_t x = (uint32_t)slot_int(st[sp], ty[sp]);
        sp++;
        load_element_2d(containers, st[sp].i, x, y, &st[sp], &ty[sp]);
        XM_NEXT(2);
    }

x_CHECKED:
    XM_CHECKED();

hand_over:
    leave_fast_loop(th, pc, sp, fp);
    return handlers;

run_end:
    leave_fast_loop(th, pc, sp, fp);
    return nullptr;

#undef XM_AT
#undef XM_NEXT
#undef XM_NEXT_LEN
#undef XM_ENTER
#undef XM_CHECKED
#undef XM_BINARY
#undef XM_FORMS
#undef XM_STORE_FORMS
#undef XM_SAVE_LOCAL
#undef XM_BRANCH
#undef XM_COMPARE_FORMS
#undef XM_BOUND_FORMS
#undef XM_FLOAT_STORE_FORMS
#undef XM_FLOAT_BOUND_FORMS
#undef XM_ELEMENT_COMPARE_FORMS
#undef XM_FLOAT_BOUND_PAIR
#undef XM_CHAIN_FLOATS_L
#undef XM_CHAIN_FLOATS_K
#undef XM_CHAIN_FIRST_L
#undef XM_CHAIN_FIRST_K
#undef XM_FLOAT_CHAIN
#undef XM_RETURN
#undef XM_AFTER_BUILTIN
    // clang-format on
}
#endif

// ---------------------------------------------------------------------------
// Thread slots.

// True when the engine thread of a record can no longer touch it: it never
// started, it was joined, or its body returned. A thread that was cancelled
// and detached may still run on (a blocked mutex wait is no cancellation
// point), so its record must stay allocated.
bool engine_thread_gone(const vel_vm_thread *t)
{
    if (__atomic_load_n(&t->th.finished, __ATOMIC_ACQUIRE)) return true;
    return !t->th.started && !t->th.detached;
}

vel_vm_thread *new_thread_record(int32_t n, vel_vm *vm)
{
    // Zeroed by the system: the stack's pages are touched only as far as
    // the program's stack reaches.
    vel_vm_thread *t = static_cast<vel_vm_thread *>(
        bmem_new_zeroed(sizeof(vel_vm_thread), "vel_vm_create_active_thread"));
    if (!t) return nullptr;
    t->slot = n;
    t->vm = vm;
    // A new stack is empty rather than full.
    t->sp = VEL_STACK_SIZE;
    t->fp = VEL_STACK_SIZE - 1;
    t->active = 1;
    return t;
}

bool valid_slot(int32_t n)
{
    return n >= 0 && n < VEL_THREADS;
}

// Claims slot n (or, for -1, the first free or reclaimable one of 0..12)
// under threads_mutex; the slot number or -1, with the record in *out.
int32_t claim_slot(int32_t n, vel_vm *vm, vel_vm_thread **out)
{
    *out = nullptr;
    if (n != -1 && !valid_slot(n)) {
        vel_vm_logf(vm, "Velmoran VM Error. Thread slot %d does not exist\n", (int)n);
        return -1;
    }
    bool busy = false;
    int32_t result = -1;
    bmutex_lock(&vm->threads_mutex);
    if (n >= 0) {
        vel_vm_thread *t = vm->threads[n];
        if (t)
            t->active = 1;
        else
            vm->threads[n] = t = new_thread_record(n, vm);
        if (t) result = n;
        *out = t;
    } else {
        busy = true;
        for (int32_t s = 0; s < VEL_AUTO_THREADS; s++) {
            vel_vm_thread *t = vm->threads[s];
            if (t) {
                if (t->active || !(t->flags & THREAD_FLAG_AUTO_DESTROY) || !t->own_thread) continue;
                // A finished auto-destroy thread gives its slot back. The slot
                // is emptied before the record is freed, all under the mutex,
                // so no other thread finds a record half released.
                bthread_destroy(&t->th, 200);
                if (!engine_thread_gone(t)) continue;
                vm->threads[s] = nullptr;
                bmem_free(t);
            }
            busy = false;
            vm->threads[s] = t = new_thread_record(s, vm);
            if (t) result = s;
            *out = t;
            break;
        }
    }
    bmutex_unlock(&vm->threads_mutex);
    if (busy) vel_vm_logf(vm, "Can't create a new thread. All %d slots busy.\n", VEL_AUTO_THREADS);
    return result;
}

// Makes sure two HALT words follow the code (see CODE_GUARD_WORDS). Code is
// written before any slot runs it, so a block that must grow here is not in
// use by a running slot. Called under threads_mutex.
bool guard_code(vel_vm *vm)
{
    if (!vm->code || vm->code_size == 0) return false;
    const uint64_t words = (uint64_t)vm->code_size + CODE_GUARD_WORDS;
    if (bmem_get_size(vm->code) < words * 4) {
        uint32_t *grown = static_cast<uint32_t *>(bmem_resize(vm->code, words * 4));
        if (!grown) return false;
        vm->code = grown;
    }
    for (size_t i = vm->code_size; i < words; i++)
        if (vm->code[i] != OPCODE_HALT) vm->code[i] = OPCODE_HALT;
    return true;
}

// Runs a claimed slot on the calling thread until it halts.
void run_claimed(vel_vm_thread *t, vel_vm *vm)
{
    if (VEL_UNLIKELY(t->pc >= vm->code_size || !vm->code)) {
        vel_vm_logf(vm, "Error. Incorrect PC (program counter) value %u\n", (unsigned)t->pc);
        t->active = 0;
        return;
    }
    if (VEL_UNLIKELY(t->sp > (size_t)VEL_STACK_SIZE)) {
        vel_vm_logf(vm, "Velmoran VM Error. %u: stack underflow\n", (unsigned)t->pc);
        t->active = 0;
        return;
    }
#if VEL_VM_SWITCH_DISPATCH
    interpret(t, vm, false);
#else
    bmutex_lock(&vm->threads_mutex);
    const vel_xcode *xc =
        vel_vm_translation(interpret_fast(nullptr, vm, nullptr), usable_vars(vm), vm);
    bmutex_unlock(&vm->threads_mutex);
    if (!xc) {
        interpret(t, vm, false);
        return;
    }
    // A word the fast loop hands over is run by the checking loop up to its
    // next jump, call or return, and the fast loop goes on from where that
    // leads, unless the run ended there or the code changed under it.
    while (interpret_fast(t, vm, xc)) {
        if (!interpret(t, vm, true)) return;
        if (VEL_UNLIKELY(vm->code != xc->code || vm->code_size != xc->code_size ||
                         vm->code_generation != xc->generation)) {
            interpret(t, vm, false);
            return;
        }
    }
#endif
}

// A write of one word at code_pos, growing the block as needed; the two
// guard words past code_size are kept as HALT whenever the block has room.
void code_append(uint32_t word, vel_vm *vm)
{
    if (!vm->code) {
        vm->code = static_cast<uint32_t *>(bmem_new(CODE_FIRST_BYTES, "vel_vm_put_opcode"));
        if (!vm->code) return;
        vm->code_size = 1;
    }
    const size_t size = vm->code_pos >= vm->code_size ? vm->code_pos + 1 : vm->code_size;
    if (bmem_get_size(vm->code) < ((uint64_t)size + CODE_GUARD_WORDS) * 4) {
        // The block doubles, so that a long program costs a logarithmic
        // number of copies, not one per few thousand words. A failed growth
        // leaves the code as it was (the allocator logs it).
        uint32_t *grown =
            static_cast<uint32_t *>(bmem_resize(vm->code, (uint64_t)size * 8 + 4096));
        if (!grown) return;
        vm->code = grown;
    }
    vm->code_size = size;
    vm->code_generation++;
    vm->code[vm->code_pos++] = word;
    vm->code[vm->code_size] = OPCODE_HALT;
    vm->code[vm->code_size + 1] = OPCODE_HALT;
}

} // namespace

// ---------------------------------------------------------------------------

void vel_vm_put_opcode(uint32_t word, vel_vm *vm)
{
    code_append(word, vm);
}

void vel_vm_put_opcode_int(int32_t value, vel_vm *vm)
{
    code_append((uint32_t)value, vm);
}

void vel_vm_put_opcode_float(float value, vel_vm *vm)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    code_append(bits, vm);
}

bool vel_vm_code_address(uint32_t value, const vel_vm *vm, size_t *index)
{
    if ((value & VEL_CODE_ADDR_TAG_MASK) != VEL_CODE_ADDR_TAG) return false;
    const size_t i = value & VEL_CODE_ADDR_INDEX_MASK;
    if (!vm || i >= vm->code_size) return false;
    if (index) *index = i;
    return true;
}

bool vel_vm_main_ended(vel_vm *vm)
{
    bmutex_lock(&vm->threads_mutex);
    const vel_vm_thread *t = vm->threads[0];
    const bool ended = t && t->active == 0;
    bmutex_unlock(&vm->threads_mutex);
    return ended;
}

int32_t vel_vm_create_active_thread(int32_t slot, vel_vm *vm)
{
    if (!vm) return -1;
    vel_vm_thread *t;
    return claim_slot(slot, vm, &t);
}

int32_t vel_vm_run(int32_t slot, uint8_t own_thread, const vel_vm_call_params *params, int32_t kind,
                   vel_vm *vm)
{
    if (!vm) return -1;
    if (kind != VEL_RUN_RESUME && kind != VEL_RUN_CALL && kind != VEL_RUN_MAIN) {
        vel_vm_logf(vm, "Velmoran VM Error. Unknown run kind %d\n", (int)kind);
        return -1;
    }
    // A slot whose engine thread still runs is never given a second runner:
    // the frame below would be built on a stack in use.
    if (valid_slot(slot)) {
        bmutex_lock(&vm->threads_mutex);
        const vel_vm_thread *old = vm->threads[slot];
        const bool running = old && old->own_thread && !engine_thread_gone(old);
        bmutex_unlock(&vm->threads_mutex);
        if (running) {
            vel_vm_logf(vm, "Velmoran VM Error. Thread slot %d is still running\n", (int)slot);
            return -1;
        }
    }
    vel_vm_thread *t;
    const int32_t n = claim_slot(slot, vm, &t);
    if (n < 0) return n;

    bmutex_lock(&vm->threads_mutex);
    const bool code_ok = guard_code(vm);
    bmutex_unlock(&vm->threads_mutex);
    if (!code_ok) {
        vel_vm_logf(vm, "Error. Incorrect PC (program counter) value %u\n", (unsigned)t->pc);
        t->active = 0;
        return n;
    }

    if (kind != VEL_RUN_RESUME) {
        int32_t count = params ? params->count : 0;
        if (count < 0) count = 0;
        // The count, the caller's fp and the return address need three slots.
        if (count > VEL_STACK_SIZE - 3) {
            vel_vm_logf(vm, "Velmoran VM Error. Too many parameters (%d) for a call\n", (int)count);
            t->active = 0;
            return n;
        }
        vel_vm_value *st = t->stack;
        uint8_t *ty = t->stack_types;
        size_t sp = VEL_STACK_SIZE;
        for (int32_t i = count - 1; i >= 0; i--) {
            --sp;
            if (params->values)
                st[sp] = params->values[i];
            else
                st[sp].raw = 0;
            ty[sp] = params->types ? params->types[i] : (uint8_t)VEL_TYPE_INT;
        }
        const size_t fp = VEL_STACK_SIZE - 1 - (size_t)count;
        put_int(&st[fp], count);
        ty[fp] = VEL_TYPE_INT;
        put_int(&st[fp - 1], VEL_STACK_SIZE - 1);
        ty[fp - 1] = VEL_TYPE_INT;
        put_bits(&st[fp - 2], (uint32_t)vm->halt_addr);
        ty[fp - 2] = VEL_TYPE_INT;
        t->fp = fp;
        t->sp = fp - 2;
        if (kind == VEL_RUN_MAIN)
            t->pc = 1;
        else
            t->pc = params ? params->addr : (size_t)UINT32_MAX;
    }

    if (own_thread) {
        t->slot = n;
        t->vm = vm;
        // The previous engine thread of a reused record has ended (checked
        // above); join it before its handle is overwritten.
        if (t->own_thread) bthread_destroy(&t->th, -1);
        t->own_thread = 1;
        if (bthread_create(&t->th, vel_vm_thread_body, t) != 0) {
            t->own_thread = 0;
            t->active = 0;
            return -1;
        }
        return n;
    }
    run_claimed(t, vm);
    return n;
}

void *vel_vm_thread_body(void *thread_record)
{
    // The slot was claimed and prepared by vel_vm_run, which started this
    // thread; it resumes from the stored registers.
    vel_vm_thread *t = static_cast<vel_vm_thread *>(thread_record);
    run_claimed(t, t->vm);
    return nullptr;
}

int32_t vel_vm_destroy_thread(int32_t slot, int32_t timeout_ms, vel_vm *vm)
{
    if (!vm || !valid_slot(slot)) return -1;
    bmutex_lock(&vm->threads_mutex);
    vel_vm_thread *t = vm->threads[slot];
    const bool usable = t && t->own_thread;
    const bool self = usable && t->th.started && pthread_equal(t->th.handle, pthread_self());
    bmutex_unlock(&vm->threads_mutex);
    if (!usable) return -1;
    // Waiting for itself would never end.
    if (self) {
        vel_vm_logf(vm, "Velmoran VM Error. Thread %d can't destroy itself\n", (int)slot);
        return -1;
    }

    // The wait runs without threads_mutex, so the thread can still claim or
    // free slots on its way out.
    int32_t r;
    if (timeout_ms < 0 || timeout_ms == INT32_MAX) {
        r = bthread_destroy(&t->th, timeout_ms);
        if (r == 1) return 1; // still running; the slot stays
    } else {
        // A thread that does not end in time is first stopped through its
        // active byte (it halts before its next instruction) and only
        // cancelled when that does not end it within 100 ms.
        r = bthread_destroy(&t->th, timeout_ms > 0 ? -timeout_ms : -1);
        if (r == 1) {
            t->active = 0;
            bthread_destroy(&t->th, 100);
        }
    }
    bmutex_lock(&vm->threads_mutex);
    if (vm->threads[slot] == t && engine_thread_gone(t)) {
        vm->threads[slot] = nullptr;
        bmem_free(t);
    }
    bmutex_unlock(&vm->threads_mutex);
    return r;
}

int32_t vel_vm_get_thread_retval(int32_t slot, vel_vm *vm, vel_vm_value *value, uint8_t *type)
{
    vel_vm_value v;
    v.raw = 0;
    uint8_t vt = VEL_TYPE_INT;
    int32_t r = -1;
    if (vm && valid_slot(slot)) {
        bmutex_lock(&vm->threads_mutex);
        const vel_vm_thread *t = vm->threads[slot];
        if (t && t->sp < (size_t)VEL_STACK_SIZE) {
            v = t->stack[t->sp];
            vt = t->stack_types[t->sp];
            r = 0;
        }
        bmutex_unlock(&vm->threads_mutex);
    }
    if (value) *value = v;
    if (type) *type = vt;
    return r;
}

#undef VEL_OWN_DISPATCH
#undef VEL_LIKELY
#undef VEL_UNLIKELY
#undef VEL_COLD
#undef VEL_INLINE
