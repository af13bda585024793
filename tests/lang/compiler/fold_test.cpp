// Tests of constant folding: the folded values and types, the operations
// left to the VM, constant branches, argument reversal, and agreement of
// every folded result with what the VM computes for the same operation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <vector>

#include "engine/base/mem.h"
#include "lang/compiler/compiler.h"
#include "lang/vm/vm_interp.h"
#include "tests/support/test_support.h"

namespace {

// The node gets exactly as many child slots as the list has entries, filled in list order, so the
// position in the braces is the child index the tests read later, such as 0 for the condition of
// an if. With no list the count is 0 and the loop does nothing, which is how the leaves are built.
tree_node *make(int32_t kind, std::initializer_list<tree_node *> kids = {})
{
    tree_node *n = node(kind, (int32_t)kids.size());
    int32_t i = 0;
    for (tree_node *k : kids)
        n->children[i++] = k;
    return n;
}

tree_node *num(int32_t v)
{
    tree_node *n = make(NODE_INT);
    n->value.i = v;
    return n;
}

tree_node *fnum(float f)
{
    tree_node *n = make(NODE_FLOAT);
    n->value.f = f;
    return n;
}

// The id goes into value.i, the same member an integer constant uses, so only the kind tells a
// variable from a number.
tree_node *var(int32_t v)
{
    tree_node *n = make(NODE_LOAD_VAR);
    n->value.i = v;
    return n;
}

// The left operand becomes child 0 and the right one child 1, which matters for the operators that
// do not commute.
tree_node *bin(int32_t kind, tree_node *a, tree_node *b)
{
    return make(kind, {a, b});
}

tree_node *neg(tree_node *a)
{
    return make(NODE_NEG, {a});
}

tree_node *block(uint8_t flags, std::initializer_list<tree_node *> kids = {})
{
    tree_node *n = make(NODE_BLOCK, kids);
    n->flags = flags;
    return n;
}

// Comparing bits rather than floats tells 0.0 from -0.0, and lets a NaN match an identical NaN
// although it never equals itself as a float. memcpy gives the bits without breaking the aliasing
// rules.
uint32_t bits_of(float f)
{
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

const float NaN = std::numeric_limits<float>::quiet_NaN();
const float INF = std::numeric_limits<float>::infinity();

// Fixture that owns the trees a test builds. Pass keep() the root only, and once: remove_tree is
// called for each stored pointer, so a child stored beside its root would be released twice.
// optimize_tree rewrites the root in place, so the stored pointer still holds after folding.
class fold_test : public file_layer_test {
  protected:
    void TearDown() override
    {
        for (tree_node *t : trees_)
            remove_tree(t);
        file_layer_test::TearDown();
    }
    // The tree is freed at the end of the test.
    tree_node *keep(tree_node *t)
    {
        trees_.push_back(t);
        return t;
    }

  private:
    std::vector<tree_node *> trees_;
};

// One row of the folding table. The tree comes from a function, not a ready node, so the constant
// table allocates nothing until the test asks for it; lambdas without captures convert to this
// pointer type.
struct fold_case {
    // Shown only in failure messages. Nothing parses it, so it has to be kept in step with build
    // by hand.
    const char *text;
    tree_node *(*build)();
    int32_t kind;   // NODE_INT or NODE_FLOAT
    uint32_t bits;  // the integer, or the float's bits
};

// The examples of the folding rules, with exact values and types.
const fold_case FOLDED[] = {
    {"7 / 2", [] { return bin(NODE_DIV, num(7), num(2)); }, NODE_FLOAT, 0x40600000u},
    {"7 div 2", [] { return bin(NODE_IDIV, num(7), num(2)); }, NODE_INT, 3},
    {"7.9 div 2", [] { return bin(NODE_IDIV, fnum(7.9f), num(2)); }, NODE_INT, 3},
    {"-7 % 3", [] { return bin(NODE_MOD, neg(num(7)), num(3)); }, NODE_INT, (uint32_t)-1},
    {"1.5 & 3", [] { return bin(NODE_AND, fnum(1.5f), num(3)); }, NODE_INT, 1},
    {"1 + 2", [] { return bin(NODE_ADD, num(1), num(2)); }, NODE_INT, 3},
    {"1 + 2.0", [] { return bin(NODE_ADD, num(1), fnum(2.0f)); }, NODE_FLOAT, 0x40400000u},
    {"2 < 2.5", [] { return bin(NODE_LESS, num(2), fnum(2.5f)); }, NODE_INT, 1},
    {"0.0 || 0", [] { return bin(NODE_OROR, fnum(0.0f), num(0)); }, NODE_INT, 0},
    {"-0.0 && 1", [] { return bin(NODE_ANDAND, fnum(-0.0f), num(1)); }, NODE_INT, 0},
    {"1 << 33", [] { return bin(NODE_LSHIFT, num(1), num(33)); }, NODE_INT, 2},
    {"-8 >> 1", [] { return bin(NODE_RSHIFT, num(-8), num(1)); }, NODE_INT, (uint32_t)-4},
    {"2147483647 + 1", [] { return bin(NODE_ADD, num(INT32_MAX), num(1)); }, NODE_INT, 0x80000000u},
    {"-2147483648 - 1", [] { return bin(NODE_SUB, num(INT32_MIN), num(1)); }, NODE_INT,
     0x7FFFFFFFu},
    {"65536 * 65536", [] { return bin(NODE_MUL, num(65536), num(65536)); }, NODE_INT, 0},
    {"-(3.0)", [] { return neg(fnum(3.0f)); }, NODE_FLOAT, 0xC0400000u},
    {"-0", [] { return neg(num(0)); }, NODE_INT, 0},
    {"-(0.0)", [] { return neg(fnum(0.0f)); }, NODE_FLOAT, 0x80000000u},
    {"-(-2147483648)", [] { return neg(num(INT32_MIN)); }, NODE_INT, 0x80000000u},
    {"-(2 + 3)", [] { return neg(bin(NODE_ADD, num(2), num(3))); }, NODE_INT, (uint32_t)-5},
    {"7 / 0", [] { return bin(NODE_DIV, num(7), num(0)); }, NODE_FLOAT, 0x7F800000u},
    {"2147483648.0 > 2147483647",
     [] { return bin(NODE_GREATER, fnum(2147483648.0f), num(INT32_MAX)); }, NODE_INT, 0},
    {"1 == 1.0", [] { return bin(NODE_EQ, num(1), fnum(1.0f)); }, NODE_INT, 1},
};

// Checks that a node has become a leaf constant: right kind, no operands left, exact bits. A
// failed ASSERT leaves only this helper, and the calling test goes on.
void expect_constant(const tree_node *n, int32_t kind, uint32_t bits, const char *text)
{
    // The kind comes first because it decides which member of value is meaningful below.
    ASSERT_EQ(n->kind, kind) << text;
    EXPECT_EQ(n->count, 0) << text;
    EXPECT_EQ(n->children, nullptr) << text;
    const uint32_t got = kind == NODE_INT ? (uint32_t)n->value.i : bits_of(n->value.f);
    EXPECT_EQ(got, bits) << text;
}

}  // namespace

// Some rows depend on 32-bit rules. 1 << 33 shifts by 33 modulo 32, so by 1, and gives 2. 65536 *
// 65536 is 2 to the 32nd and wraps to 0. 2147483648.0 > 2147483647 is 0 because the integer,
// turned into a float, rounds up to 2147483648.0 and the two are equal.
TEST_F(fold_test, constant_operators_fold_to_the_vm_value_and_type)
{
    for (const fold_case &fc : FOLDED) {
        tree_node *t = keep(fc.build());
        optimize_tree(t);
        expect_constant(t, fc.kind, fc.bits, fc.text);
    }
}

// Operations whose result would be undefined in C++, or a matter of the VM's
// own rule, stay for the VM to compute.
TEST_F(fold_test, undefined_integer_operations_are_left_to_the_vm)
{
    // Float operands of integer operators count by their truncated value: 0.5 and -0.9 both become
    // 0, so these are divisions by zero, while 3e9 does not fit in 32 bits at all. The last two
    // rows involve denormals: 1e-45 is one already, and 1e-30 * 1e-10 is about 1e-40, below the
    // smallest normal float of about 1.2e-38.
    struct {
        const char *text;
        tree_node *(*build)();
    } const cases[] = {
        {"7 div 0", [] { return bin(NODE_IDIV, num(7), num(0)); }},
        {"7 % 0", [] { return bin(NODE_MOD, num(7), num(0)); }},
        {"7 div 0.5", [] { return bin(NODE_IDIV, num(7), fnum(0.5f)); }},
        {"7 % -0.9", [] { return bin(NODE_MOD, num(7), fnum(-0.9f)); }},
        {"-2147483648 div -1", [] { return bin(NODE_IDIV, num(INT32_MIN), num(-1)); }},
        {"-2147483648 % -1", [] { return bin(NODE_MOD, num(INT32_MIN), num(-1)); }},
        {"NaN & 1", [] { return bin(NODE_AND, fnum(NaN), num(1)); }},
        {"inf div 2", [] { return bin(NODE_IDIV, fnum(INF), num(2)); }},
        {"3e9 | 0", [] { return bin(NODE_OR, fnum(3e9f), num(0)); }},
        {"1 << -inf", [] { return bin(NODE_LSHIFT, num(1), fnum(-INF)); }},
        {"x + 1", [] { return bin(NODE_ADD, var('x'), num(1)); }},
        {"denormal * 1", [] { return bin(NODE_MUL, fnum(1e-45f), num(1)); }},
        {"1e-30 * 1e-10", [] { return bin(NODE_MUL, fnum(1e-30f), fnum(1e-10f)); }},
    };
    for (const auto &c : cases) {
        tree_node *t = keep(c.build());
        // Read before optimizing, since folding would overwrite the kind in the same node.
        const int32_t kind = t->kind;
        optimize_tree(t);
        EXPECT_EQ(t->kind, kind) << c.text;
        // This must stop the test on failure, because a folded node has no children to index.
        ASSERT_EQ(t->count, 2) << c.text;
        EXPECT_NE(t->children[0], nullptr) << c.text;
        EXPECT_NE(t->children[1], nullptr) << c.text;
    }
}

// Regrouping could change a float result. With x = 16777216.0 in 32-bit floats, x + 1 rounds back
// to x and adding 2 gives 16777218, but x + 3 rounds to 16777220.
TEST_F(fold_test, folding_is_bottom_up_but_not_reassociating)
{
    // x + 1 + 2 is (x + 1) + 2: nothing to fold.
    tree_node *t = keep(bin(NODE_ADD, bin(NODE_ADD, var('x'), num(1)), num(2)));
    optimize_tree(t);
    ASSERT_EQ(t->kind, NODE_ADD);
    EXPECT_EQ(t->children[0]->kind, NODE_ADD);
    EXPECT_EQ(t->children[1]->kind, NODE_INT);

    // x * (2 + 3) folds its right operand only.
    tree_node *u = keep(bin(NODE_MUL, var('x'), bin(NODE_ADD, num(2), num(3))));
    optimize_tree(u);
    ASSERT_EQ(u->kind, NODE_MUL);
    expect_constant(u->children[1], NODE_INT, 5, "2 + 3");
}

// Dropped parts become null in their slots and the others keep their index, so code that walks a
// folded tree has to expect null children.
TEST_F(fold_test, constant_if_keeps_only_the_branch_taken)
{
    // if 0 { } : nothing remains.
    tree_node *t = keep(make(NODE_IF, {num(0), block(BLOCK_JUMP_IF_FALSE)}));
    optimize_tree(t);
    EXPECT_EQ(t->children[0], nullptr);
    EXPECT_EQ(t->children[1], nullptr);

    // if -0.0 is false as well; if 0.25 is true.
    tree_node *z = keep(make(NODE_IF, {fnum(-0.0f), block(BLOCK_JUMP_IF_FALSE)}));
    // Truth goes by value. -0.0 has its sign bit set but still equals zero, and 0.25 is true
    // although it would truncate to the integer 0.
    optimize_tree(z);
    EXPECT_EQ(z->children[1], nullptr);
    tree_node *q = keep(make(NODE_IF, {fnum(0.25f), block(BLOCK_JUMP_IF_FALSE)}));
    optimize_tree(q);
    EXPECT_EQ(q->children[0], nullptr);
    ASSERT_NE(q->children[1], nullptr);
    // With the condition gone there is nothing left to test, so the conditional jump flag has to
    // go too.
    EXPECT_EQ(q->children[1]->flags, 0);

    // if 1 { } else { } : the then-block runs unconditionally.
    const uint8_t then_flags = BLOCK_JUMP_IF_FALSE | BLOCK_JUMP_FURTHER;
    // The condition is itself an expression: 3 - 2 has to fold to 1 before the if can be decided.
    tree_node *a = keep(make(
        NODE_IF_ELSE, {bin(NODE_SUB, num(3), num(2)), block(then_flags), block(BLOCK_JUMP_OVER)}));
    optimize_tree(a);
    EXPECT_EQ(a->children[0], nullptr);
    ASSERT_NE(a->children[1], nullptr);
    EXPECT_EQ(a->children[1]->flags, 0);
    EXPECT_EQ(a->children[2], nullptr);

    // if 0 { } else { } : the else-block does.
    tree_node *b = keep(make(NODE_IF_ELSE, {num(0), block(then_flags), block(BLOCK_JUMP_OVER)}));
    optimize_tree(b);
    EXPECT_EQ(b->children[0], nullptr);
    EXPECT_EQ(b->children[1], nullptr);
    ASSERT_NE(b->children[2], nullptr);
    // No then-block remains to jump over the else-block, so its flag is cleared as well.
    EXPECT_EQ(b->children[2]->flags, 0);

    // A condition that is not constant changes nothing.
    tree_node *c = keep(make(NODE_IF, {var('c'), block(BLOCK_JUMP_IF_FALSE)}));
    optimize_tree(c);
    EXPECT_NE(c->children[0], nullptr);
    EXPECT_EQ(c->children[1]->flags, BLOCK_JUMP_IF_FALSE);
}

TEST_F(fold_test, constant_while_becomes_a_plain_loop_or_nothing)
{
    const uint8_t body_flags = BLOCK_JUMP_IF_FALSE | BLOCK_JUMP_FURTHER;
    // Builds a loop with condition, body and end node as children 0, 1 and 2. The two targets are
    // plain references to nodes the tree already owns through those slots: the end node points
    // back to the condition, and the break inside the body points to the end node.
    auto loop = [&](tree_node *cond) {
        tree_node *end = make(NODE_CONTINUE);
        end->value.target = cond;
        tree_node *body = block(body_flags);
        tree_node *brk = make(NODE_BREAK);
        brk->value.target = end;
        // block() made the body without children, so it needs a slot before the break can be
        // stored.
        resize_node(body, 1);
        body->children[0] = brk;
        return make(NODE_WHILE, {cond, body, end});
    };

    tree_node *w = keep(loop(num(1)));
    optimize_tree(w);
    // The condition node was the target of the loop end, so removing it is only valid if that
    // target moves as well.
    EXPECT_EQ(w->children[0], nullptr);
    ASSERT_NE(w->children[1], nullptr);
    EXPECT_EQ(w->children[1]->flags, 0);
    // The loop-end jump goes back to the body now.
    EXPECT_EQ(w->children[2]->value.target, w->children[1]);

    // while 0 leaves nothing, break and loop end included.
    tree_node *z = keep(loop(num(0)));
    optimize_tree(z);
    EXPECT_EQ(z->children[0], nullptr);
    EXPECT_EQ(z->children[1], nullptr);
    EXPECT_EQ(z->children[2], nullptr);
}

TEST_F(fold_test, call_arguments_are_reversed)
{
    // The first two kinds carry the callee as a second child after the arguments; the builtin
    // kinds have the arguments alone.
    const int32_t call_kinds[] = {NODE_CALL, NODE_CALL_VOID, NODE_CALL_BUILTIN,
                                  NODE_CALL_BUILTIN_VOID};
    for (int32_t kind : call_kinds) {
        // The counts cover an empty list, a single argument, and both odd and even lengths. For n
        // = 3 the values 1, 2, 3 become 3, 2, 1, so slot 0 holds 3 - 0.
        for (int32_t n = 0; n <= 4; n++) {
            tree_node *args = make(NODE_ARGS);
            resize_node(args, n);
            for (int32_t i = 0; i < n; i++)
                args->children[i] = num(i + 1);
            tree_node *call = kind == NODE_CALL || kind == NODE_CALL_VOID
                                  ? make(kind, {args, var('f')})
                                  : make(kind, {args});
            keep(call);
            optimize_tree(call);
            for (int32_t i = 0; i < n; i++)
                EXPECT_EQ(args->children[i]->value.i, n - i) << "kind " << kind << " n " << n;
        }
    }
    // Arguments are folded as well: f(1 + 1).
    tree_node *args = make(NODE_ARGS, {bin(NODE_ADD, num(1), num(1))});
    tree_node *call = keep(make(NODE_CALL, {args, var('f')}));
    optimize_tree(call);
    expect_constant(args->children[0], NODE_INT, 2, "1 + 1");
}

// A chain of 300000 additions is deeper than the machine stack allows
// for a recursive walk.
TEST_F(fold_test, very_deep_trees_fold_without_recursion)
{
    tree_node *t = num(1);
    for (int i = 0; i < 300000; i++)
        t = bin(NODE_ADD, t, num(1));
    // Kept only after the loop, because each step makes a new root that owns the previous one.
    keep(t);
    optimize_tree(t);
    // The starting 1 plus 300000 additions of 1.
    expect_constant(t, NODE_INT, 300001, "1 + 1 + ... + 1");
}

// For every operator and a spread of operands, the unfolded operation is
// run on the VM and its result compared bit for bit with the folded one.
TEST_F(fold_test, folded_results_equal_the_vm_results)
{
    const float f_values[] = {0.0f,  -0.0f, 2.5f, -2.5f, 7.9f,          1e10f, 3e9f,
                              -3e9f, NaN,   INF,  -INF,  2147483648.0f, 1.0f};
    const int32_t i_values[] = {0, 1, -1, 2, 7, -7, 33, -33, INT32_MIN, INT32_MAX, 65536};
    // Operands are stored as plain values because each use needs fresh leaves: every pair goes
    // into two separate trees.
    struct operand {
        bool is_float;
        int32_t i;
        float f;
    };
    // 13 floats and 11 integers make 24 operands, so 576 ordered pairs for each operator.
    std::vector<operand> values;
    for (float f : f_values)
        values.push_back({true, 0, f});
    for (int32_t i : i_values)
        values.push_back({false, i, 0.0f});
    auto leaf = [](const operand &o) { return o.is_float ? fnum(o.f) : num(o.i); };

    vel_vm *vm = static_cast<vel_vm *>(std::calloc(1, sizeof(vel_vm)));
    ASSERT_EQ(vel_vm_init(vm), 0);
    vel_compiler c;
    std::memset(&c, 0, sizeof c);
    c.vm = vm;
    c.jump_size = 1;
    // The compiler works through this global, so it has to be set before compile_tree runs.
    vel_compiler_state = &c;

    std::vector<tree_node *> folded;
    tree_node *program = make(NODE_BLOCK);
    int32_t v = VEL_FIXED_VARS;
    // Relies on the node kinds from NODE_SUB to NODE_RSHIFT being consecutive and all taking two
    // operands. A kind of another shape inserted between them would break this loop.
    for (int32_t kind = NODE_SUB; kind <= NODE_RSHIFT; kind++) {
        for (const operand &a : values) {
            for (const operand &b : values) {
                tree_node *f = keep(bin(kind, leaf(a), leaf(b)));
                optimize_tree(f);
                folded.push_back(f);
                // The second copy is never given to optimize_tree here, and its result is saved to
                // a variable of its own. Variables are numbered in the order of folded, so case k
                // lands in VEL_FIXED_VARS + k.
                tree_node *save = make(NODE_SAVE_VAR, {bin(kind, leaf(a), leaf(b))});
                save->value.i = v++;
                resize_node(program, program->count + 1);
                program->children[program->count - 1] = save;
            }
        }
    }
    // The variable table must cover every number handed out above before the program runs and
    // stores into it.
    vm->vars_num = (size_t)v;
    vel_vm_resize_variables(vm);
    vel_vm_put_opcode(OPCODE_HALT, vm);
    compile_tree(program);
    vel_vm_put_opcode(vel_op_make(OPCODE_RET_i, 0), vm);
    // Frees the unfolded copies along with the save nodes; the folded trees are separate and
    // belong to the fixture.
    remove_tree(program);
    ASSERT_EQ(c.code_error, 0);
    ASSERT_GE(vel_vm_run(0, 0, nullptr, VEL_RUN_MAIN, vm), 0);

    // Without this count, an optimizer that folded nothing would have every case skipped and the
    // test would still pass.
    size_t compared = 0;
    for (size_t k = 0; k < folded.size(); k++) {
        const tree_node *f = folded[k];
        const size_t var_index = VEL_FIXED_VARS + k;
        // Cases left unfolded, such as 7 % 0, have no constant to compare.
        if (f->kind != NODE_INT && f->kind != NODE_FLOAT) continue;
        compared++;
        const uint8_t type = f->kind == NODE_INT ? VEL_TYPE_INT : VEL_TYPE_FLOAT;
        const uint32_t bits = f->kind == NODE_INT ? (uint32_t)f->value.i : bits_of(f->value.f);
        // The type is checked apart from the bits, since an integer 0 and a float 0.0 have the
        // same bits.
        EXPECT_EQ(vm->var_types[var_index], type) << "case " << k;
        EXPECT_EQ(vm->var_values[var_index].u, bits) << "case " << k;
    }
    // Most of the cases fold; the ones left are the VM's own business.
    EXPECT_GT(compared, folded.size() / 2);

    // c is a local variable, so the global must not go on pointing to it after the test.
    vel_compiler_state = nullptr;
    bmem_free(c.fixups);
    // Releases what the VM holds; the structure itself came from calloc and is freed separately
    // afterwards.
    vel_vm_deinit(vm);
    std::free(vm);
}
