// The code analyzer: listings of hand-assembled and compiled code, and the
// sequence statistics, read back from the engine log.
#include "lang/vm/vm_analyzer.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/base/log.h"
#include "lang/compiler/compiler.h"
#include "lang/compiler/symtab.h"
#include "lang/vm/vm_interp.h"
#include "tests/support/test_support.h"

namespace {

class AnalyzerTest : public file_layer_test {
  protected:
    std::string log_path;
    vel_vm *vm = nullptr;
    size_t log_start = 0;

    void SetUp() override
    {
        file_layer_test::SetUp();
        log_path = test_log_to_file(work.file("engine_log.txt"));
        vm = static_cast<vel_vm *>(std::calloc(1, sizeof(vel_vm)));
        ASSERT_EQ(vel_vm_init(vm), 0);
    }

    void TearDown() override
    {
        vel_vm_deinit(vm);
        std::free(vm);
        file_layer_test::TearDown();
    }

    void op(uint32_t opcode, int32_t imm = 0) { vel_vm_put_opcode(vel_op_make(opcode, imm), vm); }
    void word(uint32_t w) { vel_vm_put_opcode(w, vm); }

    // What the analyzer wrote to the engine log.
    std::string analyze(uint32_t flags)
    {
        log_start = test_read_file(log_path).size();
        EXPECT_EQ(vel_vm_code_analyzer(flags, vm), 0);
        return test_read_file(log_path).substr(log_start);
    }
};

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        out.push_back(l);
    return out;
}

} // namespace

// The walk steps over the operand words of the five opcodes that have one,
// whatever those words hold.
TEST_F(AnalyzerTest, ListingSkipsOperandWords)
{
    op(OPCODE_HALT);
    op(OPCODE_PUSH_I);
    word(OPCODE_RET); // an operand that looks like an instruction
    op(OPCODE_PUSH_F);
    word(0x3F800000u);
    op(OPCODE_PUSH_i, 5);
    op(OPCODE_SAVE_TO_PROP_I);
    word(140);
    op(OPCODE_LOAD_FROM_PROP_I);
    word(141);
    vel_vm_put_opcode(vel_op_make_builtin(OPCODE_CALL_BUILTIN_FN, 30, 2), vm);
    op(OPCODE_RET_I);
    word(OPCODE_HALT);
    op(OPCODE_RET);

    EXPECT_EQ(analyze(VEL_ANALYZER_NAMES | VEL_ANALYZER_INDEXES), "0: HALT \n"
                                                                  "1: PUSH_I \n"
                                                                  "3: PUSH_F \n"
                                                                  "5: PUSH_i \n"
                                                                  "6: SAVE_TO_PROP_I \n"
                                                                  "8: LOAD_FROM_PROP_I \n"
                                                                  "10: CALL_BUILTIN_FN \n"
                                                                  "11: RET_I \n"
                                                                  "13: RET \n");
    EXPECT_EQ(analyze(VEL_ANALYZER_NAMES),
              "HALT \nPUSH_I \nPUSH_F \nPUSH_i \nSAVE_TO_PROP_I \nLOAD_FROM_PROP_I \n"
              "CALL_BUILTIN_FN \nRET_I \nRET \n");
    EXPECT_EQ(analyze(VEL_ANALYZER_INDEXES), "0: \n1: \n3: \n5: \n6: \n8: \n10: \n11: \n13: \n");
    EXPECT_EQ(analyze(0), "");
}

// Words whose low six bits name no opcode are shown by their number; an
// operand word that would lie past the code is never read.
TEST_F(AnalyzerTest, UnknownOpcodesAndAMissingLastOperand)
{
    word(45);
    word(63 | (7u << 6));
    op(OPCODE_NOP);
    op(OPCODE_PUSH_I);
    EXPECT_EQ(analyze(VEL_ANALYZER_NAMES | VEL_ANALYZER_INDEXES),
              "0: UNKNOWN_45 \n1: UNKNOWN_63 \n2: NOP \n3: PUSH_I \n");
}

TEST_F(AnalyzerTest, VmWithoutCodeListsNothing)
{
    EXPECT_EQ(analyze(VEL_ANALYZER_NAMES | VEL_ANALYZER_INDEXES | VEL_ANALYZER_STATS), "");
    EXPECT_EQ(vel_vm_code_analyzer(7, nullptr), 0);
}

// The code of a one-line program, compiled: every word with its index and
// name, operand words left out.
TEST_F(AnalyzerTest, CompiledProgramListing)
{
    bmutex lock;
    ASSERT_EQ(vel_compiler_init(&lock), 0);
    const char *source = "x = 100000000";
    ASSERT_EQ(vel_compile_from_memory(source, (int32_t)std::strlen(source), "prog.velm", "",
                                      nullptr, vm, &lock),
              0);
    EXPECT_EQ(vel_compiler_deinit(&lock), 0);
    // HALT, PUSH_I with its operand, the store, and the final RET_i.
    ASSERT_EQ(vm->code_size, 5u);
    EXPECT_EQ(analyze(VEL_ANALYZER_NAMES | VEL_ANALYZER_INDEXES),
              "0: HALT \n1: PUSH_I \n3: SAVE_TO_VAR_v \n4: RET_i \n");
}

// 300 pairs of PUSH_i ADD: the sequences of the pair, 1 to 8 names long,
// start at 297 PUSH_i and 296 ADD positions (the last seven positions start
// no full window). The report ends with the first sequence seen 99 times or
// fewer: the lone empty name, which heads the windows of the first seven
// instructions.
TEST_F(AnalyzerTest, StatisticsOfARepeatedPair)
{
    for (int k = 0; k < 300; k++) {
        op(OPCODE_PUSH_i, 1);
        op(OPCODE_ADD);
    }
    const std::vector<std::string> out = lines(analyze(VEL_ANALYZER_STATS));
    ASSERT_EQ(out.size(), 19u);
    EXPECT_EQ(out[0], "Velmoran code statistics:");
    // 16 sequences of real names, 28 that begin with empty names before the
    // first instruction, and the 7 texts made of empty names only.
    EXPECT_EQ(out[1], "Total items: 51");

    std::set<std::string> from_push, from_add;
    std::string push_seq, add_seq;
    for (int len = 1; len <= 8; len++) {
        push_seq += len % 2 ? "PUSH_i  " : "ADD  ";
        add_seq += len % 2 ? "ADD  " : "PUSH_i  ";
        from_push.insert("297: " + push_seq);
        from_add.insert("296: " + add_seq);
    }
    EXPECT_EQ(std::set<std::string>(out.begin() + 2, out.begin() + 10), from_push);
    EXPECT_EQ(std::set<std::string>(out.begin() + 10, out.begin() + 18), from_add);
    EXPECT_EQ(out[18], "7:   ");
}

// Every sequence counted more than 99 times is reported, and equal counts
// keep the table's order (buckets upwards): with 150 pairs every pair
// sequence is counted 147 or 146 times.
TEST_F(AnalyzerTest, StatisticsKeepTheTableOrderForEqualCounts)
{
    for (int k = 0; k < 150; k++) {
        op(OPCODE_PUSH_i, 1);
        op(OPCODE_ADD);
    }
    const std::vector<std::string> out = lines(analyze(VEL_ANALYZER_STATS | VEL_ANALYZER_NAMES));
    ASSERT_EQ(out.size(), 300u + 19u);
    EXPECT_EQ(out[0], "PUSH_i ");
    EXPECT_EQ(out[299], "ADD ");
    EXPECT_EQ(out[300], "Velmoran code statistics:");
    const auto bucket = [](const std::string &line) {
        return vel_symtab_hash(line.substr(5).c_str(), 393241);
    };
    for (size_t i = 302; i < 318; i++) {
        EXPECT_EQ(out[i].substr(0, 5), i < 310 ? "147: " : "146: ") << i;
        if (i != 302 && i != 310) {
            EXPECT_LT(bucket(out[i - 1]), bucket(out[i])) << i;
        }
    }
    EXPECT_EQ(out[318], "7:   ");
}

// Fewer than 100 instructions: nothing reaches 100, so only the most
// frequent sequence is reported.
TEST_F(AnalyzerTest, StatisticsOfShortCode)
{
    op(OPCODE_HALT);
    op(OPCODE_RET);
    const std::vector<std::string> out = lines(analyze(VEL_ANALYZER_STATS));
    // Windows at HALT and RET: "  " x 7 + HALT, and "  " x 6 + HALT RET,
    // give 7 blank texts (counted twice for the first six) and 3 with names.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1], "Total items: 10");
    ASSERT_GE(out[2].size(), 5u);
    EXPECT_EQ(out[2].substr(0, 3), "2: ");
    EXPECT_EQ(out[2].find_first_not_of(' ', 3), std::string::npos) << out[2];
}
