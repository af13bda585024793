// Tests of code generation: the word layouts of expressions, statements,
// blocks, loops, calls and functions, the jump patching, and the limits of
// the jump encoding. Trees are built by hand here; whole programs through
// the parser are tested with the driver.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "lang/compiler/compiler.h"
#include "lang/vm/vm_interp.h"
#include "tests/support/test_support.h"

namespace {

using words = std::vector<std::string>;

// One line per instruction, "index: NAME operands"; an operand word is shown
// with its instruction, tagged code addresses in hexadecimal.
words listing(const vel_vm *vm, size_t from, size_t to)
{
    // The walk moves i by one word per instruction and by one more when the opcode has an operand
    // word, so the printed indices skip: after "8: PUSH_F 2.5" comes index 10. The caller must
    // start at the first word of an instruction, or an operand would be decoded as an opcode.
    words out;
    for (size_t i = from; i < to;) {
        const uint32_t w = vm->code[i];
        const uint32_t op = vel_op_code(w);
        std::string s = std::to_string(i) + ": ";
        i++;
        // The opcode indexes two tables below, so a number past their end is caught first; it
        // takes one word and the walk goes on.
        if (op >= VEL_OPCODES_NUM) {
            s += "NOP?";
            out.push_back(s);
            continue;
        }
        s += vel_vm_opcode_names[op];
        char buf[64];
        switch (vel_vm_opcode_operands[op]) {
        case VEL_OPERAND_S:
            s += " " + std::to_string(vel_op_simm(w));
            break;
        case VEL_OPERAND_U:
            s += " " + std::to_string(vel_op_uimm(w));
            break;
        case VEL_OPERAND_B:
            s += " " + std::to_string(vel_op_builtin(w)) + " " +
                 std::to_string(vel_op_builtin_count(w));
            break;
        case VEL_OPERAND_WORD: {
            // An operand word at or past the end is shown as 0 instead of being read. The index
            // still moves past the end, which stops the loop.
            const uint32_t operand = i < to ? vm->code[i] : 0;
            i++;
            // Float operands are recognised by the opcode before the tag test, because the bits of
            // a float can match the code address tag.
            if (op == OPCODE_PUSH_F) {
                float f;
                std::memcpy(&f, &operand, 4);
                std::snprintf(buf, sizeof buf, " %g", (double)f);
            } else if ((operand & VEL_CODE_ADDR_TAG_MASK) == VEL_CODE_ADDR_TAG) {
                std::snprintf(buf, sizeof buf, " 0x%08X", operand);
            } else {
                std::snprintf(buf, sizeof buf, " %d", (int32_t)operand);
            }
            s += buf;
            break;
        }
        default:
            break;
        }
        out.push_back(s);
    }
    return out;
}

// Children keep the order of the list, and that order is the one the generator walks: condition
// before block, arguments before callee.
tree_node *make(int32_t kind, std::initializer_list<tree_node *> kids = {})
{
    tree_node *n = node(kind, (int32_t)kids.size());
    int32_t i = 0;
    for (tree_node *k : kids)
        n->children[i++] = k;
    return n;
}

// Returns the node it was given, so the call can wrap make() inside a larger tree expression.
tree_node *with_value(tree_node *n, int32_t v)
{
    n->value.i = v;
    return n;
}

tree_node *num(int32_t v)
{
    return with_value(make(NODE_INT), v);
}

// One-letter variables are numbered by their character, so var('a') appears in the listings as
// PUSH_v 97.
tree_node *var(int32_t v)
{
    return with_value(make(NODE_LOAD_VAR), v);
}

tree_node *save(int32_t v, tree_node *value)
{
    return with_value(make(NODE_SAVE_VAR, {value}), v);
}

// As the listings show, BLOCK_JUMP_IF_FALSE and BLOCK_JUMP_OVER put a jump before the content,
// BLOCK_JUMP_FURTHER makes that jump land one word later, past the jump which follows the content,
// and BLOCK_PUSH_ADDR pushes the address of the content after it.
tree_node *block(uint8_t flags, std::initializer_list<tree_node *> kids = {})
{
    tree_node *n = make(NODE_BLOCK, kids);
    n->flags = flags;
    return n;
}

// The target is a node, not a word index, and it is not a child of the jump. It must belong to the
// same tree and stay alive until the jumps are resolved.
tree_node *jump(int32_t kind, tree_node *target)
{
    tree_node *n = make(kind);
    n->value.target = target;
    return n;
}

// A while loop as the parser builds it: the loop end jumps back to the
// condition; break and continue inside point at the loop end.
tree_node *while_loop(tree_node *cond, tree_node *body)
{
    tree_node *end = jump(NODE_CONTINUE, cond);
    // The flags are set here whatever the body had before. Going further by one word lets a false
    // condition clear the back jump as well as the body.
    body->flags = BLOCK_JUMP_IF_FALSE | BLOCK_JUMP_FURTHER;
    // The tests reach the loop end as children[2] when they add a break or continue, so this order
    // matters to them too.
    return make(NODE_WHILE, {cond, body, end});
}

// resize_node updates the count, hence the index count - 1 after it. The parent itself stays in
// place, so pointers to it held by other nodes remain good.
void append(tree_node *parent, tree_node *child)
{
    resize_node(parent, parent->count + 1);
    parent->children[parent->count - 1] = child;
}

// A fresh VM with HALT at word 0 and the compiler state pointing at it, as
// the driver leaves them before it generates the program.
class codegen_test : public file_layer_test {
  protected:
    vel_vm *vm = nullptr;
    vel_compiler c;
    std::string log_path;

    // The base set-up comes first because the log file is placed in its working directory.
    void SetUp() override
    {
        file_layer_test::SetUp();
        log_path = test_log_to_file(work.file("log.txt"));
        vm = static_cast<vel_vm *>(std::calloc(1, sizeof(vel_vm)));
        ASSERT_EQ(vel_vm_init(vm), 0);
        // The number of variables is written into the VM before the resize, which takes its size
        // from there. It covers the letters and the program variables 133 and 134 used below.
        vm->vars_num = 200;
        vel_vm_resize_variables(vm);
        // Zeroing gives each test a clear code_error and an empty fixup list; both are read by
        // tests afterwards.
        std::memset(&c, 0, sizeof c);
        c.vm = vm;
        c.jump_size = 1;
        c.file_name = const_cast<char *>("test.velm");
        // The generator's functions take no compiler argument and find their state through this
        // global, so it must be set before the first of them is called.
        vel_compiler_state = &c;
        // HALT fills word 0, so the code under test begins at word 1 in every listing.
        vel_vm_put_opcode(OPCODE_HALT, vm);
    }

    // The global is cleared before the state it points to goes out of life. The fixups were
    // allocated during generation and are released here; the VM is emptied before its own memory
    // is freed.
    void TearDown() override
    {
        vel_compiler_state = nullptr;
        bmem_free(c.fixups);
        vel_vm_deinit(vm);
        std::free(vm);
        file_layer_test::TearDown();
    }

    // Folds and generates a tree from word 1, frees it, returns the listing.
    words generate(tree_node *t, bool fold = true)
    {
        // Folding works on the tree in place and also reverses call arguments. With fold false the
        // tree is generated exactly as it was built.
        if (fold) optimize_tree(t);
        compile_tree(t);
        // Forward jumps can only be filled in once their targets have been placed, so this follows
        // compile_tree. It precedes remove_tree because the jumps refer to nodes of the tree.
        resolve_jumps();
        remove_tree(t);
        return listing(vm, 1, vm->code_pos);
    }

    // Ends the main program and runs it to its end on this thread.
    void run()
    {
        // The generated tree has no ending of its own; without this return the run would go on
        // past the last generated word.
        vel_vm_put_opcode(vel_op_make(OPCODE_RET_i, 0), vm);
        ASSERT_EQ(vel_vm_run(0, 0, nullptr, VEL_RUN_MAIN, vm), 0);
    }

    int32_t int_var(int32_t v) const
    {
        // A wrong type fails the test but does not stop it, since a function that returns a value
        // cannot use ASSERT_EQ.
        EXPECT_EQ(vm->var_types[v], VEL_TYPE_INT) << "variable " << v;
        return vm->var_values[v].i;
    }

    std::string log_text() const { return test_read_file(log_path); }
};

}  // namespace

TEST_F(codegen_test, integer_constants_take_the_shortest_form)
{
    // The short form holds magnitudes up to 33554431, which is 2^25 - 1. The range is symmetric:
    // -33554432 takes the long form although a signed 26-bit field could hold it. The last case is
    // a number that carries the address tag, so the listing shows it in hexadecimal.
    struct {
        int32_t value;
        words expect;
    } const cases[] = {
        {0, {"1: PUSH_i 0"}},
        {33554431, {"1: PUSH_i 33554431"}},
        {-33554431, {"1: PUSH_i -33554431"}},
        {33554432, {"1: PUSH_I 33554432"}},
        {-33554432, {"1: PUSH_I -33554432"}},
        {INT32_MIN, {"1: PUSH_I -2147483648"}},
        {(int32_t)0xA0000000u, {"1: PUSH_I 0xA0000000"}},
    };
    for (const auto &k : cases) {
        // Going back to word 1 overwrites the previous case, so each value is checked alone.
        vm->code_pos = 1;
        emit_push_int(k.value);
        EXPECT_EQ(listing(vm, 1, vm->code_pos), k.expect) << k.value;
        // The short form ends at word 2 and the long form, with its operand word, at word 3.
        EXPECT_EQ(vm->code_pos, k.expect[0].find("PUSH_i") != std::string::npos ? 2u : 3u);
    }
}

TEST_F(codegen_test, node_encodings)
{
    float f = 2.5f;
    tree_node *fl = make(NODE_FLOAT);
    fl->value.f = f;
    // One index expression gives the plain memory access; two indices wrapped in a NODE_EMPTY, as
    // in the next tree, give the 2D opcode.
    tree_node *mem_1d = make(NODE_LOAD_MEM, {var('m'), num(3)});
    tree_node *mem_2d = make(NODE_SAVE_MEM, {var('m'), make(NODE_EMPTY, {num(1), num(2)}), fl});
    tree_node *prop = with_value(make(NODE_SAVE_PROP, {var('p'), num(7)}), 150);
    tree_node *load_prop = with_value(make(NODE_LOAD_PROP, {var('p')}), 150);
    tree_node *local =
        with_value(make(NODE_SAVE_LOCAL, {with_value(make(NODE_LOAD_LOCAL), 2)}), -3);
    tree_node *builtin =
        with_value(make(NODE_CALL_BUILTIN_VOID, {make(NODE_ARGS, {num(1), num(2), num(3)})}), 17);
    tree_node *t = block(0);
    // The list order fixes the word numbers expected below. The two NODE_RET_INT values lie on
    // either side of the immediate's limit, so one return takes one word and the other two.
    const std::initializer_list<tree_node *> statements = {
        save('a', mem_1d),
        mem_2d,
        prop,
        save('b', load_prop),
        local,
        builtin,
        save('n', make(NODE_NEG, {var('x')})),
        with_value(make(NODE_RESERVE), -2),
        with_value(make(NODE_RET_INT), 33554431),
        with_value(make(NODE_RET_INT), -33554432),
        make(NODE_RET, {num(1)}),
        make(NODE_HALT),
        make(NODE_GO, {var('g')}),
        save('s', make(NODE_GEQ, {var('x'), var('y')})),
    };
    for (tree_node *s : statements) append(t, s);
    const words expect = {
        "1: PUSH_v 109",
        "2: PUSH_i 3",
        "3: LOAD_FROM_MEM",
        "4: SAVE_TO_VAR_v 97",
        "5: PUSH_v 109",
        "6: PUSH_i 1",
        "7: PUSH_i 2",
        "8: PUSH_F 2.5",
        "10: SAVE_TO_MEM_2D",
        "11: PUSH_v 112",
        "12: PUSH_i 7",
        "13: SAVE_TO_PROP_I 150",
        "15: PUSH_v 112",
        "16: LOAD_FROM_PROP_I 150",
        "18: SAVE_TO_VAR_v 98",
        "19: LOAD_FROM_STACKFRAME_i 2",
        "20: SAVE_TO_STACKFRAME_i -3",
        // The folding pass has reversed the arguments.
        "21: PUSH_i 3",
        "22: PUSH_i 2",
        "23: PUSH_i 1",
        "24: CALL_BUILTIN_FN_VOID 17 3",
        "25: PUSH_v 120",
        "26: NEG",
        "27: SAVE_TO_VAR_v 110",
        "28: INC_SP_i -2",
        "29: RET_i 33554431",
        "30: RET_I -33554432",
        "32: PUSH_i 1",
        "33: RET",
        "34: HALT",
        "35: PUSH_v 103",
        "36: GO",
        "37: PUSH_v 120",
        "38: PUSH_v 121",
        "39: GEQ",
        "40: SAVE_TO_VAR_v 115",
    };
    EXPECT_EQ(generate(t), expect);
}

TEST_F(codegen_test, binary_operators_map_onto_their_opcodes)
{
    tree_node *t = block(0);
    // This relies on the operator kinds being consecutive from NODE_SUB to NODE_RSHIFT, in the
    // order of the names below. A kind inserted between them needs a name at the same place.
    for (int32_t kind = NODE_SUB; kind <= NODE_RSHIFT; kind++)
        append(t, save('r', make(kind, {var('x'), var('y')})));
    const words got = generate(t);
    const char *const names[] = {"SUB", "ADD",     "MUL",    "IDIV",   "DIV",   "MOD", "AND",
                                 "OR",  "XOR",     "ANDAND", "OROR",   "EQ",    "NEQ", "LESS",
                                 "LEQ", "GREATER", "GEQ",    "LSHIFT", "RSHIFT"};
    // Each statement gives four one-word instructions: two pushes, the operator and the save.
    // Operator k is therefore entry k * 4 + 2 at word k * 4 + 3. The size is asserted first so
    // that the indexing stays in range.
    ASSERT_EQ(got.size(), 19u * 4);
    for (size_t k = 0; k < 19; k++)
        EXPECT_EQ(got[k * 4 + 2], std::to_string(k * 4 + 3) + ": " + names[k]);
}

TEST_F(codegen_test, if_jumps_over_its_block)
{
    // if c { a = 1 }
    tree_node *t = make(NODE_IF, {var('c'), block(BLOCK_JUMP_IF_FALSE, {save('a', num(1))})});
    // Distances count from the jump's own word: 2 + 3 = 5, the first word after the block.
    const words expect = {"1: PUSH_v 99", "2: JMP_IF_FALSE_i 3", "3: PUSH_i 1",
                          "4: SAVE_TO_VAR_v 97"};
    EXPECT_EQ(generate(t), expect);
}

TEST_F(codegen_test, if_else_lands_past_the_else_jump)
{
    // if c { a = 1 } else { a = 2 }
    tree_node *t =
        make(NODE_IF_ELSE,
             {var('c'), block(BLOCK_JUMP_IF_FALSE | BLOCK_JUMP_FURTHER, {save('a', num(1))}),
              block(BLOCK_JUMP_OVER, {save('a', num(2))})});
    // The false jump goes to 2 + 4 = 6, the start of the else content, and the jump at 5 goes to 5
    // + 3 = 8, past it.
    const words expect = {"1: PUSH_v 99",        "2: JMP_IF_FALSE_i 4", "3: PUSH_i 1",
                          "4: SAVE_TO_VAR_v 97", "5: JMP_i 3",          "6: PUSH_i 2",
                          "7: SAVE_TO_VAR_v 97"};
    EXPECT_EQ(generate(t), expect);
}

TEST_F(codegen_test, while_loops_jump_back_to_the_condition)
{
    // while c { }
    tree_node *t = while_loop(var('c'), block(0));
    // A false condition leaves to 2 + 2 = 4, and the back jump returns to 3 - 2 = 1, where the
    // condition is evaluated again.
    const words expect = {"1: PUSH_v 99", "2: JMP_IF_FALSE_i 2", "3: JMP_i -2"};
    EXPECT_EQ(generate(t), expect);
}

TEST_F(codegen_test, break_and_continue_are_patched_forward)
{
    // while c { break continue }: break leaves the loop, continue goes to
    // the loop-end jump.
    tree_node *body = block(0);
    // The loop is built before its body is filled, because break and continue need the loop-end
    // node as their target.
    tree_node *loop = while_loop(var('c'), body);
    append(body, jump(NODE_BREAK, loop->children[2]));
    append(body, jump(NODE_CONTINUE, loop->children[2]));
    // Break goes to 3 + 3 = 6, past the loop; continue goes to 4 + 1 = 5, the back jump, which
    // returns to word 1.
    const words expect = {"1: PUSH_v 99", "2: JMP_IF_FALSE_i 4", "3: JMP_i 3", "4: JMP_i 1",
                          "5: JMP_i -4"};
    EXPECT_EQ(generate(loop), expect);
    // Only the two forward jumps were recorded; the back jump's target was already placed when it
    // was generated.
    EXPECT_EQ(c.fixups_num, 2);
}

TEST_F(codegen_test, while_one_break_leaves_after_the_back_jump)
{
    tree_node *body = block(0);
    // Folding drops the constant condition with its test, so the whole loop is the break and the
    // back jump. The passes are called one by one to look at the code between them.
    tree_node *loop = while_loop(num(1), body);
    append(body, jump(NODE_BREAK, loop->children[2]));
    optimize_tree(loop);
    compile_tree(loop);
    // Before the second pass the break's slot holds no jump.
    EXPECT_EQ(listing(vm, 1, vm->code_pos), (words{"1: NOP", "2: JMP_i -1"}));
    resolve_jumps();
    remove_tree(loop);
    // Break goes to 1 + 2 = 3, just after the loop, and the back jump to 2 - 1 = 1.
    EXPECT_EQ(listing(vm, 1, vm->code_pos), (words{"1: JMP_i 2", "2: JMP_i -1"}));
}

TEST_F(codegen_test, anonymous_block_is_skipped_and_yields_its_address)
{
    // f = { x = 7 ret(5) }, then y = f()
    tree_node *fn =
        block(BLOCK_PUSH_ADDR | BLOCK_JUMP_OVER,
              {save('x', num(7)), make(NODE_RET, {num(5)}), with_value(make(NODE_RET_INT), 0)});
    // In a call node the arguments are the first child and the function value the second, so the
    // value is pushed last, right before CALL.
    tree_node *t =
        block(0, {save('f', fn), save('y', make(NODE_CALL, {make(NODE_ARGS), var('f')}))});
    // The jump at 1 goes to 7, where the block's address is pushed: the tag 0xA0000000 plus word
    // 2, the first word of its content. The RET_i 0 at 6 serves a body that ends without a return
    // of its own.
    const words expect = {
        "1: JMP_i 6",     "2: PUSH_i 7",  "3: SAVE_TO_VAR_v 120", "4: PUSH_i 5",
        "5: RET",         "6: RET_i 0",   "7: PUSH_I 0xA0000002", "9: SAVE_TO_VAR_v 102",
        "10: PUSH_v 102", "11: CALL_i 0", "12: SAVE_TO_VAR_v 121"};
    EXPECT_EQ(generate(t), expect);
    run();
    EXPECT_EQ((uint32_t)int_var('f'), 0xA0000002u);
    EXPECT_EQ(int_var('y'), 5);
    EXPECT_EQ(int_var('x'), 7);  // only through the call
}

TEST_F(codegen_test, labels_have_their_address_before_the_program_runs)
{
    // go l; x = 1; l: y = 2
    tree_node *t = block(0, {make(NODE_GO, {var('l')}), save('x', num(1)),
                             with_value(make(NODE_LABEL), 'l'), save('y', num(2))});
    // GO takes words 1 and 2 and the skipped assignment 3 and 4, so the label stands for word 5.
    // Its variable is filled during generation, which lets the go ahead of it work.
    generate(t);
    EXPECT_EQ((uint32_t)int_var('l'), 0xA0000005u);
    run();
    EXPECT_EQ(int_var('x'), 0);
    EXPECT_EQ(int_var('y'), 2);
}

TEST_F(codegen_test, calls_push_the_arguments_last_first)
{
    // f(1, 2) as a statement, and x = f(1, 2)
    tree_node *t =
        block(0, {make(NODE_CALL_VOID, {make(NODE_ARGS, {num(1), num(2)}), var('f')}),
                  save('x', make(NODE_CALL, {make(NODE_ARGS, {num(1), num(2)}), var('f')}))});
    // A call leaves its result on the stack. The statement form drops it with INC_SP_i 1, while
    // the assignment consumes it with the save.
    const words expect = {"1: PUSH_i 2",   "2: PUSH_i 1",          "3: PUSH_v 102", "4: CALL_i 2",
                          "5: INC_SP_i 1", "6: PUSH_i 2",          "7: PUSH_i 1",   "8: PUSH_v 102",
                          "9: CALL_i 2",   "10: SAVE_TO_VAR_v 120"};
    EXPECT_EQ(generate(t), expect);
}

// fn add($a, $b) { ret($a + $b) } then x = add(1, 2), as the parser builds
// it, with add and x the first program variables.
TEST_F(codegen_test, function_program_listing)
{
    tree_node *fn = block(BLOCK_JUMP_OVER,
                          {make(NODE_RET, {make(NODE_ADD, {with_value(make(NODE_LOAD_LOCAL), 1),
                                                           with_value(make(NODE_LOAD_LOCAL), 2)})}),
                           with_value(make(NODE_RET_INT), 0)});
    // The label node sits inside the function's block and names that block through this reference
    // node. It adds no words, but stores the address of the content in variable 133 while the code
    // is generated.
    tree_node *ref = make(NODE_EMPTY);
    ref->value.target = fn;
    append(fn, with_value(make(NODE_FN_LABEL, {ref}), 133));
    tree_node *call = make(NODE_CALL, {make(NODE_ARGS, {num(1), num(2)}), var(133)});
    tree_node *t = block(0, {fn, save(134, call)});
    generate(t);
    // The return is added by hand instead of through run(), so that the listing includes it.
    vel_vm_put_opcode(vel_op_make(OPCODE_RET_i, 0), vm);
    const words expect = {
        "0: HALT",
        "1: JMP_i 6",
        "2: LOAD_FROM_STACKFRAME_i 1",
        "3: LOAD_FROM_STACKFRAME_i 2",
        "4: ADD",
        "5: RET",
        "6: RET_i 0",
        "7: PUSH_i 2",
        "8: PUSH_i 1",
        "9: PUSH_v 133",
        "10: CALL_i 2",
        "11: SAVE_TO_VAR_v 134",
        "12: RET_i 0",
    };
    EXPECT_EQ(listing(vm, 0, vm->code_pos), expect);
    EXPECT_EQ(vm->var_values[133].u, 0xA0000002u);
    EXPECT_EQ(vm->var_types[133], VEL_TYPE_INT);
    ASSERT_EQ(vel_vm_run(0, 0, nullptr, VEL_RUN_MAIN, vm), 0);
    EXPECT_EQ(int_var(134), 3);
}

TEST_F(codegen_test, jumps_beyond_the_immediate_are_refused)
{
    // emit_jump_to takes an absolute word index, so from word 1 these targets give distances of
    // exactly 33554431 and one more. Nothing has to exist at the target.
    vm->code_pos = 1;
    emit_jump_to(1 + 33554431);
    EXPECT_EQ(listing(vm, 1, 2), (words{"1: JMP_i 33554431"}));
    EXPECT_EQ(c.code_error, 0);

    vm->code_pos = 1;
    emit_jump_to(1 + 33554432);
    // A refused jump still takes its one word, filled with NOP, so the positions after it do not
    // shift; the error is recorded in code_error.
    EXPECT_EQ(vm->code_pos, 2u);
    EXPECT_EQ(listing(vm, 1, 2), (words{"1: NOP"}));
    EXPECT_EQ(c.code_error, 1);
    const std::string log = log_text();
    EXPECT_NE(log.find("JMP is too far! 33554432\n"), std::string::npos) << log;
    EXPECT_NE(log.find("code block is too long"), std::string::npos) << log;
}

// A block whose own jump is longer than the immediate holds. The content is
// one inner block of 8192 HALT words referred to many times, so the tree
// stays small; the code buffer is sized once up front.
TEST_F(codegen_test, block_longer_than_a_jump_is_a_compile_error)
{
    const int32_t inner_words = 8192;
    // At four bytes a word this is about 134 MB, enough for the longest block plus its own jump.
    vm->code = static_cast<uint32_t *>(bmem_resize(vm->code, (33554432ull + 64) * 4));
    ASSERT_NE(vm->code, nullptr);
    tree_node *halt = make(NODE_HALT);
    tree_node *inner = block(0);
    resize_node(inner, inner_words);
    for (int32_t i = 0; i < inner_words; i++)
        inner->children[i] = halt;

    // A jump-over block of n words of content jumps n + 1 words.
    auto build = [&](int64_t content) {
        tree_node *outer = block(BLOCK_JUMP_OVER);
        // Whole copies of the inner block come first, then single HALT nodes for the rest:
        // 33554430 words are 4095 copies and 8190 single nodes.
        const int64_t copies = content / inner_words;
        resize_node(outer, (int32_t)(copies + content % inner_words));
        for (int64_t i = 0; i < outer->count; i++)
            outer->children[i] = i < copies ? inner : halt;
        return outer;
    };
    // Only the outer node and its child array are freed, since the children are shared between
    // entries and are used again by the next build.
    auto release = [](tree_node *outer) {
        bmem_free(outer->children);
        bmem_free(outer);
    };

    // The jump takes word 1 and the content the 33554430 words after it, so generation ends at
    // 33554432 and the distance is the largest that fits.
    tree_node *fits = build(33554430);
    vm->code_pos = 1;
    compile_tree(fits);
    release(fits);
    EXPECT_EQ(c.code_error, 0);
    EXPECT_EQ(listing(vm, 1, 2), (words{"1: JMP_i 33554431"}));
    EXPECT_EQ(vm->code_pos, 33554432u);

    tree_node *too_long = build(33554431);
    vm->code_pos = 1;
    compile_tree(too_long);
    release(too_long);
    EXPECT_EQ(c.code_error, 1);
    EXPECT_EQ(listing(vm, 1, 2), (words{"1: NOP"}));
    EXPECT_NE(log_text().find("code block is too long"), std::string::npos);

    // The inner block holds the same HALT node 8192 times, so its array is freed by hand and that
    // node once.
    bmem_free(inner->children);
    bmem_free(inner);
    remove_tree(halt);
}

TEST_F(codegen_test, very_deep_trees_generate_without_recursion)
{
    tree_node *e = var('x');
    // Every step makes the old tree the left child of a new node, giving a chain 300000 operators
    // deep, on which a recursive walk would need a stack frame per level.
    for (int i = 0; i < 300000; i++)
        e = make(NODE_SUB, {e, var('y')});
    compile_tree(e);
    remove_tree(e);
    // The innermost variable gives one word and each level two, a push and a SUB, so the last SUB
    // is at word 600001.
    EXPECT_EQ(vm->code_pos, 1u + 1 + 300000 * 2);
    EXPECT_EQ(listing(vm, vm->code_pos - 1, vm->code_pos)[0], "600001: SUB");
}
