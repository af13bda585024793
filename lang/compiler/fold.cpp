// optimize_tree: constant folding, removal of constant branches and the
// reversal of call arguments, in place on the syntax tree.
//
// A folded expression must have exactly the value and type the VM would have
// computed, so every rule here is the VM's own rule for that operator. Where
// the result could differ from run time (an integer division the VM treats
// specially, a float that does not convert to an integer, a denormal that
// the VM's flush-to-zero mode would read as 0), the operator is left as it
// is and the VM computes it when the program runs.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "lang/compiler/compiler.h"
#include "lang/vm/vm_operators.h"

namespace {

bool is_constant(const tree_node *n)
{
    return n && (n->kind == NODE_INT || n->kind == NODE_FLOAT);
}

// Denormal floats are read as 0 by the VM, whose threads run with
// denormals-are-zero; the compiler may run without that mode, so it does not
// decide anything on such a value.
bool is_denormal(float f)
{
    return std::fpclassify(f) == FP_SUBNORMAL;
}

// A constant that folding may use: denormal floats are left to the VM.
bool is_usable_constant(const tree_node *n)
{
    return is_constant(n) && !(n->kind == NODE_FLOAT && is_denormal(n->value.f));
}

// The truth of a constant, as JMP_IF_FALSE_i sees it: -0.0 is false too.
bool is_true(const tree_node *n)
{
    return n->kind == NODE_INT ? n->value.i != 0 : n->value.f != 0.0f;
}

// Truncation toward zero of a constant, the VM's float-to-integer rule.
// False when the float has no int32 value (NaN, an infinity, out of range):
// such an operation is not folded.
bool constant_to_int(const tree_node *n, int32_t *out)
{
    if (n->kind == NODE_INT) {
        *out = n->value.i;
        return true;
    }
    const float f = n->value.f;
    if (!(f >= -2147483648.0f && f < 2147483648.0f)) return false;
    *out = (int32_t)f;
    return true;
}

float constant_to_float(const tree_node *n)
{
    return n->kind == NODE_INT ? (float)n->value.i : n->value.f;
}

// Frees a child and empties its slot; code generation skips empty slots.
void drop_child(tree_node *n, int32_t index)
{
    if (index < n->count && n->children[index]) {
        remove_tree(n->children[index]);
        n->children[index] = nullptr;
    }
}

// Turns n into a leaf constant: its children and their array are freed.
void drop_children(tree_node *n)
{
    remove_children(n);
}

void make_int(tree_node *n, int32_t value)
{
    drop_children(n);
    n->kind = NODE_INT;
    n->value.raw = 0;
    n->value.i = value;
}

void make_float(tree_node *n, float value)
{
    drop_children(n);
    n->kind = NODE_FLOAT;
    n->value.raw = 0;
    n->value.f = value;
}

tree_node *child(const tree_node *n, int32_t index)
{
    return index < n->count ? n->children[index] : nullptr;
}

void fold_neg(tree_node *n)
{
    tree_node *a = child(n, 0);
    if (!is_constant(a)) return;
    if (a->kind == NODE_INT) {
        make_int(n, (int32_t)(0u - (uint32_t)a->value.i));
    } else {
        // The sign bit is flipped, as the VM's NEG does: -(0.0) is -0.0 and
        // a NaN keeps its payload.
        uint32_t bits;
        std::memcpy(&bits, &a->value.f, 4);
        bits ^= 0x80000000u;
        float f;
        std::memcpy(&f, &bits, 4);
        make_float(n, f);
    }
}

// The family of a binary node, from the operator list.
vel_binary_family family_of(int32_t kind)
{
    return vel_binary_family_of((uint32_t)(kind - NODE_BINARY_FIRST) + VEL_BINARY_FIRST_OPCODE);
}

// The integer rule, in 32-bit arithmetic that wraps. Returns false when the
// operation is to be left to the VM.
bool integer_rule(int32_t kind, int32_t x, int32_t y, int32_t *out)
{
    // A zero divisor and INT_MIN by -1 have no value in C++; the VM gives
    // them its own defined result at run time.
    if ((kind == NODE_IDIV || kind == NODE_MOD) && (y == 0 || (x == INT32_MIN && y == -1)))
        return false;
    if (family_of(kind) == VEL_BINARY_FLOAT) return false;
    switch (kind) {
#define FOLD_INT_RULE(name, token, precedence, family, int_rule, float_rule) \
    case NODE_##name:                                                        \
        *out = int_rule;                                                     \
        return true;
        VEL_BINARY_OPERATORS(FOLD_INT_RULE)
#undef FOLD_INT_RULE
    default:
        return false;
    }
}

// The float rule, in single precision as the VM computes.
float float_rule(int32_t kind, float x, float y)
{
    switch (kind) {
#define FOLD_FLOAT_RULE(name, token, precedence, family, int_rule, float_rule) \
    case NODE_##name:                                                          \
        return (float)(float_rule);
        VEL_BINARY_OPERATORS(FOLD_FLOAT_RULE)
#undef FOLD_FLOAT_RULE
    default:
        return 0.0f;
    }
}

void fold_binary(tree_node *n)
{
    tree_node *a = child(n, 0);
    tree_node *b = child(n, 1);
    if (!is_usable_constant(a) || !is_usable_constant(b)) return;
    const int32_t kind = n->kind;
    const vel_binary_family family = family_of(kind);
    const bool both_int = a->kind == NODE_INT && b->kind == NODE_INT;

    if (family == VEL_BINARY_INTEGER || (both_int && family != VEL_BINARY_FLOAT)) {
        int32_t l, r, v;
        if (!constant_to_int(a, &l) || !constant_to_int(b, &r)) return;
        if (integer_rule(kind, l, r, &v)) make_int(n, v);
        return;
    }

    const float l = constant_to_float(a);
    const float r = constant_to_float(b);
    if (is_denormal(l) || is_denormal(r)) return;
    const float f = float_rule(kind, l, r);
    // A truth value is the integer 0 or 1.
    if (family == VEL_BINARY_TRUTH) {
        make_int(n, f != 0.0f ? 1 : 0);
        return;
    }
    // A result that is denormal here would be flushed to zero at run time.
    if (is_denormal(f)) return;
    make_float(n, f);
}

void fold_if(tree_node *n)
{
    tree_node *cond = child(n, 0);
    if (!is_usable_constant(cond)) return;
    if (is_true(cond)) {
        drop_child(n, 0);
        if (tree_node *block = child(n, 1)) block->flags = 0;
    } else {
        drop_child(n, 0);
        drop_child(n, 1);
    }
}

void fold_if_else(tree_node *n)
{
    tree_node *cond = child(n, 0);
    if (!is_usable_constant(cond)) return;
    const bool taken = is_true(cond);
    drop_child(n, 0);
    drop_child(n, taken ? 2 : 1);
    if (tree_node *block = child(n, taken ? 1 : 2)) block->flags = 0;
}

void fold_while(tree_node *n)
{
    tree_node *cond = child(n, 0);
    if (!is_usable_constant(cond)) return;
    if (is_true(cond)) {
        // The loop-end jump went back to the condition; it now goes back to
        // the first word of the body, which runs unconditionally.
        drop_child(n, 0);
        tree_node *body = child(n, 1);
        tree_node *loop_end = child(n, 2);
        if (body) body->flags = 0;
        if (loop_end) loop_end->value.target = body;
    } else {
        drop_child(n, 0);
        drop_child(n, 1);
        drop_child(n, 2);
    }
}

// The code generator pushes the arguments in the order of the list, and the
// first argument must end nearest the top of the stack.
void reverse_arguments(tree_node *call)
{
    tree_node *args = child(call, 0);
    if (!args || args->kind != NODE_ARGS) return;
    for (int32_t i = 0, j = args->count - 1; i < j; i++, j--) {
        tree_node *t = args->children[i];
        args->children[i] = args->children[j];
        args->children[j] = t;
    }
}

void fold_node(tree_node *n)
{
    switch (n->kind) {
    case NODE_NEG:
        fold_neg(n);
        break;
    case NODE_IF:
        fold_if(n);
        break;
    case NODE_IF_ELSE:
        fold_if_else(n);
        break;
    case NODE_WHILE:
        fold_while(n);
        break;
    case NODE_CALL_BUILTIN:
    case NODE_CALL_BUILTIN_VOID:
    case NODE_CALL:
    case NODE_CALL_VOID:
        reverse_arguments(n);
        break;
    default:
        if (n->kind >= NODE_BINARY_FIRST && n->kind <= NODE_BINARY_LAST) fold_binary(n);
        break;
    }
}

struct walk_frame {
    tree_node *node;
    int32_t next_child;
};

}  // namespace

// The walk is bottom-up, with an explicit stack rather than recursion: a
// long chain of left-associative operators makes a tree as deep as the
// chain is long, deeper than the machine stack would allow.
void optimize_tree(tree_node *root)
{
    if (!root) return;
    walk_frame local[WALK_LOCAL_FRAMES];
    walk_frame *stack = local;
    uint64_t cap = WALK_LOCAL_FRAMES;
    uint64_t depth = 1;
    stack[0] = {root, 0};
    while (depth > 0) {
        walk_frame *top = &stack[depth - 1];
        tree_node *n = top->node;
        if (top->next_child < n->count) {
            tree_node *c = n->children[top->next_child++];
            // A leaf has nothing to fold: every rule looks at children.
            if (!c || c->count == 0) continue;
            if (!walk_room(&stack, &cap, local, depth)) {
                // Folding is only an improvement, except for the argument
                // order, which code generation needs; without memory the
                // result would be wrong, so the compilation is failed.
                log_printf("optimize_tree: not enough memory\n");
                if (vel_compiler_state) vel_compiler_state->code_error = 1;
                break;
            }
            stack[depth++] = {c, 0};
            continue;
        }
        fold_node(n);
        depth--;
    }
    walk_release(stack, local);
}
