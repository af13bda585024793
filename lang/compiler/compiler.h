// The language compiler: its state record, the syntax tree, tokens, and the
// passes (scanner, parser, folding, code generation) that share them.
//
// One compilation runs at a time, under the host's compiler lock; its state
// is one vel_compiler record reached through vel_compiler_state.
#pragma once

#include <cstdint>
#include <cstring>

#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "engine/base/thread.h"
#include "lang/compiler/symtab.h"
#include "lang/vm/vm.h"
#include "lang/vm/vm_operators.h"

// ---------------------------------------------------------------------------
// Tokens: single characters are their own code; the rest are these. The end
// of the input is -1.
enum vel_token {
    TK_NUM_I = 257,
    TK_NUM_F = 258,
    TK_VAR = 259,
    TK_LOCAL = 260,
    TK_WHILE = 261,
    TK_BREAK = 262,
    TK_CONTINUE = 263,
    TK_IF = 264,
    TK_ELSE = 265,
    TK_GO = 266,
    TK_RET = 267,
    TK_BUILTIN = 268,
    TK_FN = 269,
    TK_INCLUDE = 270,
    TK_HALT = 271,
    TK_OROR = 272,
    TK_ANDAND = 273,
    TK_OR = 274,
    TK_XOR = 275,
    TK_AND = 276,
    TK_EQ = 277,
    TK_NEQ = 278,
    TK_LEQ = 279,
    TK_GEQ = 280,
    TK_LSHIFT = 281,
    TK_RSHIFT = 282,
    TK_IDIV = 283,
    TK_PROP = 284,
};

// Kinds of the symbols in the global table.
enum vel_sym_kind {
    SYM_LOCAL = 0,  // "$" names in scope tables
    SYM_VAR = 1,
    SYM_INT = 2,
    SYM_FLOAT = 3,
    SYM_WHILE = 4,
    SYM_BREAK = 5,
    SYM_BREAK2 = 6,
    SYM_BREAK3 = 7,
    SYM_BREAK4 = 8,
    SYM_BREAKALL = 9,
    SYM_CONTINUE = 10,
    SYM_IF = 11,
    SYM_ELSE = 12,
    SYM_GO = 13,
    SYM_RET = 14,
    SYM_IDIV = 15,
    SYM_BUILTIN = 16,
    SYM_FN = 17,
    SYM_INCLUDE = 18,
    SYM_HALT = 19,
};

// The value cell of a token or a nonterminal.
union vel_token_value {
    int32_t i;
    float f;
    struct tree_node *node;
};

// ---------------------------------------------------------------------------
// Syntax tree

enum tree_node_kind {
    NODE_EMPTY = 0,
    NODE_BLOCK,
    NODE_INT,
    NODE_FLOAT,
    NODE_LOAD_VAR,
    NODE_HALT,
    NODE_LABEL,
    NODE_FN_LABEL,
    NODE_GO,
    NODE_CONTINUE,
    NODE_BREAK,
    NODE_IF,
    NODE_IF_ELSE,
    NODE_WHILE,
    NODE_SAVE_VAR,
    NODE_SAVE_PROP,
    NODE_LOAD_PROP,
    NODE_SAVE_MEM,
    NODE_LOAD_MEM,
    NODE_SAVE_LOCAL,
    NODE_LOAD_LOCAL,
    // 21 to 39: the binary operators, NODE_SUB to NODE_RSHIFT, in the order
    // of the operator list.
#define VEL_BINARY_NODE(name, token, precedence, family, int_rule, float_rule) NODE_##name,
    VEL_BINARY_OPERATORS(VEL_BINARY_NODE)
#undef VEL_BINARY_NODE
    NODE_NEG,
    NODE_ARGS,
    NODE_CALL_BUILTIN,
    NODE_CALL_BUILTIN_VOID,
    NODE_CALL,
    NODE_CALL_VOID,
    NODE_RET_INT,
    NODE_RET,
    NODE_RESERVE,  // 48
};

// The binary nodes stand together in the order of their opcodes, so that a
// node's opcode is its kind moved by one offset.
enum : int32_t {
    NODE_BINARY_FIRST = NODE_SUB,
    NODE_BINARY_LAST = NODE_NEG - 1,
    NODE_TO_OPCODE = (int32_t)VEL_BINARY_FIRST_OPCODE - NODE_BINARY_FIRST,
};
static_assert(NODE_BINARY_LAST - NODE_BINARY_FIRST + 1 == (int32_t)VEL_BINARY_OPERATORS_NUM,
              "one node per binary operator");
#define VEL_BINARY_NODE_CHECK(name, token, precedence, family, int_rule, float_rule) \
    static_assert(NODE_##name + NODE_TO_OPCODE == (int32_t)OPCODE_##name,            \
                  "NODE_" #name " and OPCODE_" #name " are one offset apart");
VEL_BINARY_OPERATORS(VEL_BINARY_NODE_CHECK)
#undef VEL_BINARY_NODE_CHECK
static_assert(NODE_SUB == 21 && NODE_RSHIFT == 39 && NODE_RESERVE == 48,
              "the node kinds keep their numbers");

// Block flags.
enum {
    BLOCK_PUSH_ADDR = 1,     // push the block's own code address after it
    BLOCK_JUMP_OVER = 2,     // jump over the block
    BLOCK_JUMP_IF_FALSE = 4, // conditional jump over it (on the value just computed)
    BLOCK_JUMP_FURTHER = 8,  // the jump lands one jump further
};

union tree_node_value {
    int32_t i;
    float f;
    struct tree_node *target;  // NODE_BREAK / NODE_CONTINUE target; NODE_EMPTY under NODE_FN_LABEL
    int64_t raw;
};

struct tree_node {
    int32_t kind;
    uint8_t flags;
    uint8_t pooled;  // made from the compilation's node pool (see tree_pool)
    int64_t start;   // first code word, set by code generation
    int64_t end;     // word after the node's code
    tree_node_value value;
    tree_node **children;  // owned; room for `capacity` entries
    int32_t count;
    int32_t capacity;
};

// Where a node pool stood when it was marked: rewinding to it hands the
// space cut since then out again.
struct tree_pool_place {
    void *node_block;
    tree_node *node_next;
    size_t node_left;
    void *array_block;
    uint8_t *array_next;
    size_t array_left;
    void *large_arrays;
};

// The node pool of one compilation: nodes come from large blocks and go
// back to a free list, children arrays are cut from large blocks and given
// up all at once. A program's tree is then a few dozen allocations instead
// of two per node, and its nodes lie close together for the passes that
// walk it. A pool can be rewound to a mark, so that the trees of one
// statement after another reuse the same blocks. Everything is freed with
// the pool at the end of the compilation.
struct tree_pool {
    void *node_blocks;      // chain of node blocks in the order made (first word: the next)
    void *node_block;       // the block nodes are being cut from, null before the first
    tree_node *free_nodes;  // chain through the children field
    size_t node_left;       // nodes not yet handed out in node_block
    tree_node *node_next;
    void *array_blocks;     // chain of blocks for children arrays, as node_blocks
    void *array_block;
    uint8_t *array_next;
    size_t array_left;      // bytes left in array_block
    void *large_arrays;     // arrays larger than a block, one block each, newest first
    tree_pool_place mark;
};

// ---------------------------------------------------------------------------
// Compiler state

// The buckets of a symbol table that hold a symbol, noted as each symbol is
// made, so that the table can be emptied without a walk over all of its
// buckets; num -1 when a bucket could not be noted (the table must then be
// walked whole).
struct vel_bucket_notes {
    uint32_t *buckets;
    int32_t num;
};

struct vel_compiler_scope {
    vel_symtab *symtab;  // "$" names, taken with the first one
    int32_t locals_num;
    uint8_t *local_flags;
    char **local_names;
    uint64_t locals_size;
    int32_t params_num;
    // The buckets of symtab in use; a table whose notes failed is freed,
    // not kept for the next scope.
    vel_bucket_notes used;
};

// Generation of a program statement by statement, as the driver compiles:
// each top-level statement is folded, generated and freed as soon as it has
// been parsed, so that the tree of the whole program never exists at once.
// The words come out as those of the whole tree would: the one difference,
// the word a top level with "$" names reserves its locals with ahead of
// all its statements, is made good by moving the code written before the
// first such name by one word. Until that is known, the words and
// variables that hold code addresses are noted so that they move with it.
// What generation reports is held back until the whole text has parsed,
// when the whole tree's generation would have reported it.
struct vel_code_stream {
    uint8_t on;
    uint8_t reserved;         // word 1 holds the top level's reserve word
    uint8_t resolving;        // messages belong to the jumps' second pass
    int64_t *address_words;   // operand words holding a block's code address
    int32_t address_words_num;
    int32_t *address_vars;    // label and function variables holding one
    int32_t address_vars_num;
    // Held messages of generation (0) and of the jumps' second pass (1):
    // entries of a tag byte ('L' a log line, 'E' the compile error of code
    // too long) and a NUL-terminated text.
    char *held[2];
    uint64_t held_len[2];
};

struct vel_compiler_include {
    const char *text;
    int32_t pos;
    int32_t line;
    int32_t len;
    char *file_name;
    char *base_path;
};

// Flags of var_flags and local_flags.
enum {
    VAR_LABEL = 1,
    VAR_FUNCTION = 2,
    VAR_ASSIGNED = 4,
    VAR_MENTIONED = 8,
};

enum { VEL_NAME_MAX = 256, VEL_GLOBAL_BUCKETS = 6151, VEL_INCLUDE_DEPTH_MAX = 64 };

// Where a compilation shows its errors to the person running the program.
// The compiler writes each error to the log itself; error gets the message
// as the user should read it: the interpreter host shows it in its dialog,
// the headless runner writes it to the log. Without a report (or without
// error) the log line is all there is.
struct vel_compile_report {
    void (*error)(const char *text, void *user);
    void *user;
};

struct vel_compiler {
    tree_node *root;
    const char *text;
    int32_t pos;
    int32_t line;
    int32_t len;
    char *file_name;
    vel_symtab symtab;
    vel_bucket_notes symtab_used;  // the buckets of symtab in use
    vel_compiler_scope *scopes;
    int32_t scope;
    char name[VEL_NAME_MAX + 1];
    uint8_t *var_flags;
    uint64_t var_flags_size;
    int32_t jump_size;
    uint8_t in_params;
    char *base_path;
    vel_compiler_include *includes;
    int32_t includes_num;
    tree_node **loops;
    int32_t loops_num;
    tree_node **fixups;
    int32_t fixups_num;
    vel_vm *vm;
    bmutex *lock;
    vel_compile_report report;  // all zero when the caller gave none
    tree_pool *pool;         // node pool of this compilation, or null
    vel_token_value yylval;  // the value cell of the last token
    uint8_t failed;          // a compile error was reported
    // Set by folding and code generation when the program cannot be encoded
    // (a jump or block too long for its immediate, no memory for the work
    // lists); the driver then fails the compilation.
    uint8_t code_error;
    // Set by the scanner when the token it returned last is a string
    // literal's container (include takes nothing else as a file name).
    uint8_t token_is_string;
    // Index in loops of the outermost loop that break and continue may
    // leave: a function or anonymous block starts with none open, so a jump
    // never crosses into another frame.
    int32_t loops_base;
    // Emptied scope tables kept for the next scopes: a program of many
    // functions then clears and fills the same few tables instead of making
    // and freeing one of 6151 buckets per function.
    vel_symtab **spare_tables;
    int32_t spare_num;
    // Called by the parser with each top-level statement as soon as it is
    // complete, in place of adding it to root; the callback owns the tree.
    // Null: the statements join root.
    void (*statement)(tree_node *s, vel_compiler *c);
    vel_code_stream stream;
};

// The one compilation in progress (null between compilations).
extern vel_compiler *vel_compiler_state;

// The "$" name table of a scope: scope_table_take gives an empty one (kept
// or new; null without memory), scope_table_note records the bucket of a
// symbol just made in it, scope_table_release empties the scope's table
// and keeps it for the next scope, and scope_tables_free frees the kept
// ones at the end of the compilation.
// global_table_free frees the global table and its notes.
void global_table_free(vel_compiler *c);
vel_symtab *scope_table_take(vel_compiler *c);
void scope_table_note(vel_compiler_scope *s, const char *name);
void scope_table_release(vel_compiler_scope *s, vel_compiler *c);
void scope_tables_free(vel_compiler *c);

// Reports a compile error at the current line: the log line, and the
// message for the user through the compilation's report.
void vel_compile_error(const char *format, ...) LOG_PRINTF_FMT(1, 2);

// Scanner.
int32_t yylex();
int32_t decode_escapes(char *buf, int32_t len);
int include_push(int32_t container);
// Frees the included text that has just ended and resumes the text that
// included it; nothing at the top level.
void include_end(vel_compiler *c);
// Ends every included text still open, freeing each and putting back the
// text that included it; the parser calls it when a parse fails.
void include_pop_all();

// Parser and tree.
int yyparse();
void yyerror(const char *message);
tree_node *node(int32_t kind, int32_t count);
void resize_node(tree_node *n, int32_t count);
tree_node *new_load_local_node(int32_t offset);
tree_node *new_load_var_node(int32_t var);
tree_node *clone_tree(const tree_node *n);
void remove_tree(tree_node *n);
// Frees a node's children and their array; the node becomes a leaf.
void remove_children(tree_node *n);
void create_empty_lsym_table();
// Gives the compiler state a node pool; every node made afterwards comes
// from it. tree_pool_free releases the pool and every node in it.
int tree_pool_start(vel_compiler *c);
void tree_pool_free(vel_compiler *c);
// tree_pool_mark notes where the pool stands; tree_pool_rewind gives back
// every node and array made since, which must no longer be in use.
void tree_pool_mark(vel_compiler *c);
void tree_pool_rewind(vel_compiler *c);
tree_node *remove_lsym_table(tree_node *body);

// The explicit stack of a walk over a tree: it starts in the caller's
// fixed array of frames and moves to a memory block only when the tree is
// deeper, so that the walk of a short statement allocates nothing.
// walk_room makes room for frame number depth (false without memory);
// walk_release frees the block, if the stack moved to one.
enum { WALK_LOCAL_FRAMES = 128 };
template <typename F> bool walk_room(F **frames, uint64_t *cap, F *local, uint64_t depth)
{
    if (depth < *cap) return true;
    const uint64_t want = *cap * 2;
    F *grown = *frames == local ? bmem_new_array<F>(want, "tree_walk")
                                : static_cast<F *>(bmem_resize(*frames, want * sizeof(F)));
    if (!grown) return false;
    if (*frames == local) std::memcpy(static_cast<void *>(grown), local, *cap * sizeof(F));
    *frames = grown;
    *cap = want;
    return true;
}

template <typename F> void walk_release(F *frames, F *local)
{
    if (frames != local) bmem_free(frames);
}

// Folding and code generation.
void optimize_tree(tree_node *n);
void compile_tree(tree_node *n);
void resolve_jumps();
void emit_push_int(int32_t value);
void emit_jump_to(int64_t target);
// Generation statement by statement (see vel_code_stream): code_stream_start
// begins it on a code buffer holding word 0; code_stream_statement folds,
// generates and frees one top-level statement; code_stream_finish, after a
// successful parse, gives the top level's reserve word its count of locals
// and reports what generation held back; code_stream_free releases the
// notes and held messages.
void code_stream_start(vel_compiler *c);
void code_stream_statement(tree_node *s, vel_compiler *c);
void code_stream_finish(int32_t top_locals, vel_compiler *c);
void code_stream_free(vel_compiler *c);

// The registered names: keywords, built-in function names, constants and
// fixed variables, with their symbol kinds and values. They form one table
// made when the compiler is built, in registration order.
struct vel_registered_name {
    const char *name;
    int32_t kind; // SYM_*
    int32_t int_value;
    float float_value;         // for SYM_FLOAT
    int32_t vel_vm::*vm_field; // set for a constant that names a VM container
};
// All of them; *count receives their number.
const vel_registered_name *vel_compiler_names(int32_t *count);
// The registered name, or null for any other; hash is the name's h * 31 +
// byte sum over its bytes, before any modulo.
const vel_registered_name *vel_compiler_find_name(const char *name, uint32_t hash);
// Its value in a compilation into vm: the constants that name a container
// carry the number of vm's container (-1 without a VM).
vel_sym_value vel_compiler_name_value(const vel_registered_name *n, const vel_vm *vm);

// Driver.
// Errors reach report (null for the log lines alone).
int32_t vel_compile(const char *file_name, const vel_compile_report *report, vel_vm *vm,
                    bmutex *lock);
int32_t vel_compile_from_memory(const char *text, int32_t len, const char *file_name,
                                const char *base_path, const vel_compile_report *report, vel_vm *vm,
                                bmutex *lock);
int32_t vel_compiler_init(bmutex *lock);
int32_t vel_compiler_deinit(bmutex *lock);
