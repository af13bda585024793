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

// Operators whose integer rule applies even to float operands.
bool always_integer(int32_t kind)
{
    switch (kind) {
    case NODE_IDIV:
    case NODE_MOD:
    case NODE_AND:
    case NODE_OR:
    case NODE_XOR:
    case NODE_LSHIFT:
    case NODE_RSHIFT:
        return true;
    default:
        return false;
    }
}

// The integer rule, in 32-bit arithmetic that wraps. Returns false when the
// operation is to be left to the VM.
bool integer_rule(int32_t kind, int32_t l, int32_t r, int32_t *out)
{
    const uint32_t ul = (uint32_t)l;
    const uint32_t ur = (uint32_t)r;
    switch (kind) {
    case NODE_SUB:
        *out = (int32_t)(ul - ur);
        return true;
    case NODE_ADD:
        *out = (int32_t)(ul + ur);
        return true;
    case NODE_MUL:
        *out = (int32_t)(ul * ur);
        return true;
    case NODE_IDIV:
    case NODE_MOD:
        // A zero divisor and INT_MIN by -1 have no value in C++; the VM
        // gives them its own defined result at run time.
        if (r == 0 || (l == INT32_MIN && r == -1)) return false;
        *out = kind == NODE_IDIV ? l / r : l % r;
        return true;
    case NODE_AND:
        *out = (int32_t)(ul & ur);
        return true;
    case NODE_OR:
        *out = (int32_t)(ul | ur);
        return true;
    case NODE_XOR:
        *out = (int32_t)(ul ^ ur);
        return true;
    case NODE_ANDAND:
        *out = (l != 0 && r != 0) ? 1 : 0;
        return true;
    case NODE_OROR:
        *out = (l != 0 || r != 0) ? 1 : 0;
        return true;
    case NODE_EQ:
        *out = l == r;
        return true;
    case NODE_NEQ:
        *out = l != r;
        return true;
    case NODE_LESS:
        *out = l < r;
        return true;
    case NODE_LEQ:
        *out = l <= r;
        return true;
    case NODE_GREATER:
        *out = l > r;
        return true;
    case NODE_GEQ:
        *out = l >= r;
        return true;
    case NODE_LSHIFT:
        *out = (int32_t)(ul << (ur & 31u));
        return true;
    case NODE_RSHIFT:
        // An arithmetic shift: the sign bits come in from the left.
        *out = l >> (ur & 31u);
        return true;
    default:
        return false;
    }
}

void fold_binary(tree_node *n)
{
    tree_node *a = child(n, 0);
    tree_node *b = child(n, 1);
    if (!is_usable_constant(a) || !is_usable_constant(b)) return;
    const int32_t kind = n->kind;
    const bool both_int = a->kind == NODE_INT && b->kind == NODE_INT;

    if (always_integer(kind) || (both_int && kind != NODE_DIV)) {
        int32_t l, r, v;
        if (!constant_to_int(a, &l) || !constant_to_int(b, &r)) return;
        if (integer_rule(kind, l, r, &v)) make_int(n, v);
        return;
    }

    // The float rule, in single precision as the VM computes.
    const float l = constant_to_float(a);
    const float r = constant_to_float(b);
    if (is_denormal(l) || is_denormal(r)) return;
    float f = 0.0f;
    switch (kind) {
    case NODE_SUB:
        f = l - r;
        break;
    case NODE_ADD:
        f = l + r;
        break;
    case NODE_MUL:
        f = l * r;
        break;
    case NODE_DIV:
        f = l / r;
        break;
    case NODE_ANDAND:
        make_int(n, (l != 0.0f && r != 0.0f) ? 1 : 0);
        return;
    case NODE_OROR:
        make_int(n, (l != 0.0f || r != 0.0f) ? 1 : 0);
        return;
    case NODE_EQ:
        make_int(n, l == r);
        return;
    case NODE_NEQ:
        make_int(n, l != r);
        return;
    case NODE_LESS:
        make_int(n, l < r);
        return;
    case NODE_LEQ:
        make_int(n, l <= r);
        return;
    case NODE_GREATER:
        make_int(n, l > r);
        return;
    case NODE_GEQ:
        make_int(n, l >= r);
        return;
    default:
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
        if (n->kind >= NODE_SUB && n->kind <= NODE_RSHIFT) fold_binary(n);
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
    walk_frame *stack = bmem_new_array<walk_frame>(64, __func__);
    if (!stack) {
        // Folding is only an improvement, except for the argument order,
        // which code generation needs; without memory the result would be
        // wrong, so the compilation is failed.
        log_printf("optimize_tree(): not enough memory\n");
        if (vel_compiler_state) vel_compiler_state->code_error = 1;
        return;
    }
    uint64_t depth = 1;
    stack[0] = {root, 0};
    while (depth > 0) {
        walk_frame *top = &stack[depth - 1];
        tree_node *n = top->node;
        if (top->next_child < n->count) {
            tree_node *c = n->children[top->next_child++];
            if (!c) continue;
            if ((depth + 1) * sizeof(walk_frame) > bmem_get_size(stack)) {
                walk_frame *grown =
                    (walk_frame *)bmem_resize(stack, depth * 2 * sizeof(walk_frame));
                if (!grown) {
                    log_printf("optimize_tree(): not enough memory\n");
                    if (vel_compiler_state) vel_compiler_state->code_error = 1;
                    break;
                }
                stack = grown;
            }
            stack[depth++] = {c, 0};
            continue;
        }
        fold_node(n);
        depth--;
    }
    bmem_free(stack);
}
