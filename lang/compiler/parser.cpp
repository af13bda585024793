// yyparse: the parser of the language, building the syntax tree under the
// compiler's root, with the function and block scopes and the checks made
// while parsing.
//
// The grammar is LALR(1); this parser accepts exactly its language and
// builds exactly the tree of its rule actions, but by hand: statements by
// recursive descent, expressions by a shift-reduce loop over an explicit
// stack of pending operators and brackets, so that deep nesting never
// deepens the machine stack. Tokens are read one at a time and only when
// the table-driven parser would read them: the rules that reduce without a
// lookahead (the markers that open a scope or start a loop, the end of a
// function or block, include) run before the next token is scanned, so
// every "$" name is resolved in the scope it stands in and an included text
// starts right after its include statement. The depth of the table-driven
// parser's stack is followed as a count, so a program that would overflow
// that stack (10000 entries) fails the same way here.
#include <cstring>

#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "lang/compiler/compiler.h"

namespace {

// Entries of the table-driven parser's stack, the initial state included.
constexpr int32_t STACK_MAX = 10000;

// Pending items of an expression, innermost last.
enum frame_kind : uint8_t {
    XF_BINOP,   // left operand and operator, waiting for the right operand
    XF_NEG,     // unary minus
    XF_PAREN,   // "("
    XF_CALL,    // callee "(" arguments
    XF_BUILTIN, // built-in "(" arguments
    XF_INDEX,   // container "[" index
};

struct xframe {
    uint8_t kind;
    uint8_t prec;     // XF_BINOP: binding strength, 1 loosest
    uint8_t has_list; // call frames: the argument list is on the stack
    int32_t value;    // XF_BINOP: node kind; XF_BUILTIN: built-in number
    tree_node *a;     // XF_BINOP: left operand; XF_CALL: callee; XF_INDEX: container
    tree_node *b;     // call frames: the NODE_ARGS; XF_INDEX: first index of two, or null
};

struct parser {
    vel_compiler *c;
    int32_t tok; // the lookahead token, when have is set
    bool have;
    vel_token_value val;
    bool tok_string;
    bool error;    // the parse has failed and the failure is reported
    int32_t depth; // entries the table-driven parser's stack would hold
    xframe *xs;    // expression frames of all open expressions
    uint64_t xsp;
};

// ---------------------------------------------------------------------------
// Tokens and failures

int32_t peek(parser *p)
{
    if (!p->have) {
        int32_t t = yylex();
        if (t < 0) t = -1;
        p->tok = t;
        p->val = p->c->yylval;
        p->tok_string = p->c->token_is_string != 0;
        p->have = true;
    }
    return p->tok;
}

void consume(parser *p)
{
    p->have = false;
}

// One report per failed parse: a message found by the scanner (which then
// ends the token stream) or by an action is the only one.
void fail(parser *p, const char *message)
{
    if (p->error) return;
    p->error = true;
    if (!p->c->failed) yyerror(message);
}

void fail_syntax(parser *p)
{
    fail(p, "syntax error");
}

void fail_memory(parser *p)
{
    fail(p, "not enough memory");
}

// A failure reported elsewhere (an action that called vel_compile_error).
void fail_reported(parser *p)
{
    p->error = true;
}

bool push(parser *p, int32_t n)
{
    p->depth += n;
    if (p->depth > STACK_MAX) {
        fail(p, "yacc stack overflow");
        return false;
    }
    return true;
}

void pop(parser *p, int32_t n)
{
    p->depth -= n;
}

tree_node *make(parser *p, int32_t kind, int32_t count)
{
    tree_node *n = node(kind, count);
    if (!n) fail_memory(p);
    return n;
}

bool append(parser *p, tree_node *list, tree_node *child)
{
    const int32_t n = list->count;
    resize_node(list, n + 1);
    if (list->count != n + 1) {
        fail_memory(p);
        return false;
    }
    list->children[n] = child;
    return true;
}

// The two children of a binary node, or the one of a unary node; frees the
// operands when the node cannot be made.
tree_node *make2(parser *p, int32_t kind, tree_node *a, tree_node *b)
{
    tree_node *n = make(p, kind, 2);
    if (!n) {
        remove_tree(a);
        remove_tree(b);
        return nullptr;
    }
    n->children[0] = a;
    n->children[1] = b;
    return n;
}

tree_node *make1(parser *p, int32_t kind, tree_node *a)
{
    tree_node *n = make(p, kind, 1);
    if (!n) {
        remove_tree(a);
        return nullptr;
    }
    n->children[0] = a;
    return n;
}

// Operator tokens: the node kind and the binding strength from the operator
// list, 1 loosest; 0 for a token that is no operator.
struct op_info {
    int32_t kind;
    uint8_t prec;
};

op_info binary_op(int32_t t)
{
    switch (t) {
#define PARSER_BINARY_OP(name, token, precedence, family, int_rule, float_rule) \
    case token:                                                                  \
        return {NODE_##name, precedence};
        VEL_BINARY_OPERATORS(PARSER_BINARY_OP)
#undef PARSER_BINARY_OP
    default:
        return {0, 0};
    }
}

bool starts_statement(int32_t t)
{
    switch (t) {
    case TK_HALT:
    case TK_VAR:
    case TK_GO:
    case TK_LOCAL:
    case TK_BUILTIN:
    case TK_NUM_I:
    case TK_NUM_F:
    case TK_RET:
    case TK_IF:
    case TK_WHILE:
    case TK_BREAK:
    case TK_CONTINUE:
    case TK_FN:
    case TK_INCLUDE:
        return true;
    default:
        return false;
    }
}

const char *var_name(vel_compiler *c, int32_t v)
{
    const char *name = v >= 0 ? vel_vm_get_variable_name(c->vm, (size_t)v) : nullptr;
    return name ? name : "?";
}

uint8_t *var_flags_of(vel_compiler *c, int32_t v)
{
    if (v < 0 || !c->var_flags || (uint64_t)v >= c->var_flags_size) return nullptr;
    return &c->var_flags[v];
}

// ---------------------------------------------------------------------------
// Scopes

uint64_t scopes_capacity(vel_compiler *c)
{
    return bmem_get_size(c->scopes) / sizeof(vel_compiler_scope);
}

bool open_scope(vel_compiler *c)
{
    const int32_t index = c->scope + 1;
    if (index < 1) return false;
    if ((uint64_t)index >= scopes_capacity(c)) {
        const uint64_t want = (uint64_t)index + 8;
        vel_compiler_scope *s;
        if (!c->scopes) {
            s = bmem_new_array<vel_compiler_scope>(want, "create_empty_lsym_table");
            if (s) std::memset(static_cast<void *>(s), 0, want * sizeof(vel_compiler_scope));
        } else {
            s = static_cast<vel_compiler_scope *>(
                bmem_resize(c->scopes, want * sizeof(vel_compiler_scope)));
        }
        if (!s) return false;
        c->scopes = s;
    }
    c->scope = index;
    vel_compiler_scope *s = &c->scopes[index];
    std::memset(static_cast<void *>(s), 0, sizeof *s);
    // The first locals find their arrays ready; without them the scanner
    // makes them with the first local.
    s->local_flags = static_cast<uint8_t *>(bmem_new(8, "create_empty_lsym_table"));
    s->local_names = bmem_new_array<char *>(8, "create_empty_lsym_table");
    if (s->local_flags && s->local_names) {
        std::memset(s->local_flags, 0, 8);
        std::memset(s->local_names, 0, 8 * sizeof(char *));
        s->locals_size = 8;
    } else {
        bmem_free(s->local_flags);
        bmem_free(s->local_names);
        s->local_flags = nullptr;
        s->local_names = nullptr;
    }
    return true;
}

// Frees what a scope holds and leaves its entry zeroed.
void empty_scope(vel_compiler_scope *s)
{
    if (s->local_names)
        for (uint64_t i = 0; i < s->locals_size; i++)
            bmem_free(s->local_names[i]);
    bmem_free(s->local_names);
    bmem_free(s->local_flags);
    scope_table_release(s, vel_compiler_state);
    std::memset(static_cast<void *>(s), 0, sizeof *s);
}

// After a failed parse: every scope the parse opened is closed without its
// checks, and the top level is emptied, so that the state holds nothing of
// the scopes but the array itself.
void close_all_scopes(vel_compiler *c)
{
    if (!c->scopes) {
        c->scope = 0;
        return;
    }
    const uint64_t cap = scopes_capacity(c);
    for (int32_t i = c->scope; i >= 0; i--)
        if ((uint64_t)i < cap) empty_scope(&c->scopes[i]);
    c->scope = 0;
}

// ---------------------------------------------------------------------------
// Expressions

void free_frame(xframe *f)
{
    remove_tree(f->a);
    remove_tree(f->b);
    f->a = nullptr;
    f->b = nullptr;
}

bool push_frame(parser *p, const xframe &f)
{
    const uint64_t cap = bmem_get_size(p->xs) / sizeof(xframe);
    if (p->xsp >= cap) {
        const uint64_t want = cap ? cap * 2 : 64;
        xframe *grown = p->xs ? static_cast<xframe *>(bmem_resize(p->xs, want * sizeof(xframe)))
                              : bmem_new_array<xframe>(want, "yyparse");
        if (!grown) {
            fail_memory(p);
            return false;
        }
        p->xs = grown;
    }
    p->xs[p->xsp++] = f;
    return true;
}

// Applies the pending unary minus signs and the binary operators that bind
// at least as tightly as prec (0: all of them) to the operand, down to the
// innermost bracket or the expression's own base.
tree_node *reduce_operators(parser *p, uint64_t base, uint8_t prec, tree_node *operand)
{
    while (p->xsp > base) {
        xframe *f = &p->xs[p->xsp - 1];
        if (f->kind == XF_NEG) {
            p->xsp--;
            pop(p, 1);
            operand = make1(p, NODE_NEG, operand);
        } else if (f->kind == XF_BINOP && f->prec >= prec) {
            p->xsp--;
            pop(p, 2);
            tree_node *left = f->a;
            f->a = nullptr;
            operand = make2(p, f->value, left, operand);
        } else {
            break;
        }
        if (!operand) return nullptr;
    }
    return operand;
}

// Finishes the call of the innermost frame: "(" and the list are on the
// stack; the ")" is the lookahead.
tree_node *finish_call(parser *p)
{
    xframe f = p->xs[--p->xsp];
    consume(p);
    if (!push(p, 1)) {
        free_frame(&f);
        return nullptr;
    }
    pop(p, 3);
    if (f.kind == XF_BUILTIN) {
        tree_node *n = make1(p, NODE_CALL_BUILTIN, f.b);
        if (n) n->value.i = f.value;
        return n;
    }
    return make2(p, NODE_CALL, f.b, f.a);
}

// After the "(" of a call: an empty list before ")" or ",", or the first
// argument. Returns 1 when the call is complete (its node in *out), 0 when
// an argument follows, -1 on failure.
int begin_arguments(parser *p, tree_node **out)
{
    const int32_t t = peek(p);
    if (t == ')') {
        if (!push(p, 1)) return -1;
        *out = finish_call(p);
        return *out ? 1 : -1;
    }
    if (t == ',') {
        // The list may start empty: f(, 1) passes one argument.
        if (!push(p, 2)) return -1;
        consume(p);
        p->xs[p->xsp - 1].has_list = 1;
    }
    return 0;
}

void add_argument(parser *p, xframe *f, tree_node *arg)
{
    if (!append(p, f->b, arg)) {
        remove_tree(arg);
        return;
    }
    if (f->has_list) pop(p, 2);
    f->has_list = 1;
}

tree_node *parse_block_expr(parser *p);

enum expr_mode {
    EXPR_FULL,    // any expression
    EXPR_POSTFIX, // the start of a statement: a primary and its calls, indexes and properties
};

// One expression. The operand, when given, is a primary already read (the
// statement parser needed the token after it). In EXPR_POSTFIX mode the
// result is the chain of calls, indexes and properties on the first
// primary, ending before the first token that cannot extend it.
tree_node *parse_expr(parser *p, expr_mode mode, tree_node *operand)
{
    enum { EXPECT, POSTFIX, AFTER } state = EXPECT;
    const uint64_t base = p->xsp;
    if (operand) {
        if (!push(p, 1)) goto failed;
        state = POSTFIX;
    }
    for (;;) {
        if (p->error) goto failed;
        const int32_t t = peek(p);
        if (state == EXPECT) {
            switch (t) {
            case '-':
                if (!push(p, 1)) goto failed;
                consume(p);
                if (!push_frame(p, {XF_NEG, 0, 0, 0, nullptr, nullptr})) goto failed;
                continue;
            case '(':
                if (!push(p, 1)) goto failed;
                consume(p);
                if (!push_frame(p, {XF_PAREN, 0, 0, 0, nullptr, nullptr})) goto failed;
                continue;
            case '{':
                operand = parse_block_expr(p);
                if (!operand || !push(p, 1)) goto failed;
                // A block is an expression but no primary: nothing is
                // called, indexed or asked for a property on it.
                state = AFTER;
                continue;
            case TK_NUM_I:
            case TK_NUM_F:
            case TK_VAR:
            case TK_LOCAL: {
                if (!push(p, 1)) goto failed;
                consume(p);
                static const int32_t kinds[] = {NODE_INT, NODE_FLOAT, NODE_LOAD_VAR,
                                                NODE_LOAD_LOCAL};
                operand = make(p, kinds[t - TK_NUM_I], 0);
                if (!operand) goto failed;
                operand->value.raw = 0;
                if (t == TK_NUM_F)
                    operand->value.f = p->val.f;
                else
                    operand->value.i = p->val.i;
                state = POSTFIX;
                continue;
            }
            case TK_BUILTIN: {
                if (!push(p, 1)) goto failed;
                consume(p);
                const int32_t number = p->val.i;
                if (peek(p) != '(') {
                    fail_syntax(p);
                    goto failed;
                }
                if (!push(p, 1)) goto failed;
                consume(p);
                tree_node *args = make(p, NODE_ARGS, 0);
                if (!args) goto failed;
                if (!push_frame(p, {XF_BUILTIN, 0, 0, number, nullptr, args})) {
                    remove_tree(args);
                    goto failed;
                }
                const int r = begin_arguments(p, &operand);
                if (r < 0) goto failed;
                state = r ? POSTFIX : EXPECT;
                continue;
            }
            default:
                fail_syntax(p);
                goto failed;
            }
        }

        if (state == POSTFIX) {
            if (t == '(') {
                if (!push(p, 1)) goto failed;
                consume(p);
                tree_node *args = make(p, NODE_ARGS, 0);
                if (!args) goto failed;
                if (!push_frame(p, {XF_CALL, 0, 0, 0, operand, args})) {
                    remove_tree(args);
                    goto failed;
                }
                operand = nullptr;
                const int r = begin_arguments(p, &operand);
                if (r < 0) goto failed;
                state = r ? POSTFIX : EXPECT;
                continue;
            }
            if (t == '[') {
                if (!push(p, 1)) goto failed;
                consume(p);
                if (!push_frame(p, {XF_INDEX, 0, 0, 0, operand, nullptr})) goto failed;
                operand = nullptr;
                state = EXPECT;
                continue;
            }
            if (t == TK_PROP) {
                if (!push(p, 1)) goto failed;
                consume(p);
                pop(p, 1);
                operand = make1(p, NODE_LOAD_PROP, operand);
                if (!operand) goto failed;
                operand->value.i = p->val.i;
                continue;
            }
            if (mode == EXPR_POSTFIX && p->xsp == base) {
                pop(p, 1);
                return operand;
            }
            state = AFTER;
        }

        // AFTER: a complete expression, possibly an operand of pending
        // operators; the lookahead decides.
        const op_info op = binary_op(t);
        if (op.prec) {
            operand = reduce_operators(p, base, op.prec, operand);
            if (!operand || !push(p, 1)) goto failed;
            consume(p);
            if (!push_frame(p, {XF_BINOP, op.prec, 0, op.kind, operand, nullptr})) goto failed;
            operand = nullptr;
            state = EXPECT;
            continue;
        }
        operand = reduce_operators(p, base, 0, operand);
        if (!operand) goto failed;
        if (p->xsp == base) {
            // The expression ends before this token.
            pop(p, 1);
            return operand;
        }
        xframe *f = &p->xs[p->xsp - 1];
        if (t == ')' && f->kind == XF_PAREN) {
            if (!push(p, 1)) goto failed;
            consume(p);
            pop(p, 2);
            p->xsp--;
            // "(" expr ")" is an expression, not a primary.
            state = AFTER;
            continue;
        }
        if ((t == ')' || t == ',') && (f->kind == XF_CALL || f->kind == XF_BUILTIN)) {
            add_argument(p, f, operand);
            operand = nullptr;
            if (p->error) goto failed;
            if (t == ')') {
                operand = finish_call(p);
                if (!operand) goto failed;
                state = POSTFIX;
            } else {
                if (!push(p, 1)) goto failed;
                consume(p);
                state = EXPECT;
            }
            continue;
        }
        if (t == ',' && f->kind == XF_INDEX && !f->b) {
            if (!push(p, 1)) goto failed;
            consume(p);
            f->b = operand;
            operand = nullptr;
            state = EXPECT;
            continue;
        }
        if (t == ']' && f->kind == XF_INDEX) {
            tree_node *index = operand;
            operand = nullptr;
            if (f->b) {
                // a[x, y]: the two-dimensional index.
                pop(p, 2);
                tree_node *x = f->b;
                f->b = nullptr;
                index = make2(p, NODE_EMPTY, x, index);
                if (!index) goto failed;
            }
            if (!push(p, 1)) {
                remove_tree(index);
                goto failed;
            }
            consume(p);
            pop(p, 3);
            tree_node *container = f->a;
            f->a = nullptr;
            p->xsp--;
            operand = make2(p, NODE_LOAD_MEM, container, index);
            if (!operand) goto failed;
            state = POSTFIX;
            continue;
        }
        fail_syntax(p);
        goto failed;
    }

failed:
    if (!p->error) fail_memory(p);
    remove_tree(operand);
    while (p->xsp > base)
        free_frame(&p->xs[--p->xsp]);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Statements

tree_node *parse_statement(parser *p);

// After "{": the statements up to and including "}".
tree_node *parse_statement_list(parser *p)
{
    if (!push(p, 1)) return nullptr;
    tree_node *list = make(p, NODE_BLOCK, 0);
    if (!list) return nullptr;
    for (;;) {
        const int32_t t = peek(p);
        if (t == '}') {
            if (!push(p, 1)) break;
            consume(p);
            pop(p, 2);
            return list;
        }
        if (!starts_statement(t)) {
            fail_syntax(p);
            break;
        }
        tree_node *s = parse_statement(p);
        if (!s) break;
        if (!append(p, list, s)) {
            remove_tree(s);
            break;
        }
    }
    remove_tree(list);
    return nullptr;
}

// "{" statements "}" as an expression: an anonymous block with its own
// scope, whose value is its code address.
tree_node *parse_block_expr(parser *p)
{
    vel_compiler *c = p->c;
    if (!push(p, 2)) return nullptr;
    consume(p);
    // The scope is open before the block's first token is scanned.
    if (!open_scope(c)) {
        fail_memory(p);
        return nullptr;
    }
    // Loops outside the block are out of reach of its break and continue.
    const int32_t loops_base = c->loops_base;
    c->loops_base = c->loops_num;
    tree_node *body = parse_statement_list(p);
    c->loops_base = loops_base;
    if (!body) return nullptr;
    tree_node *b = remove_lsym_table(body);
    if (!b) {
        fail_reported(p);
        return nullptr;
    }
    b->flags |= BLOCK_PUSH_ADDR | BLOCK_JUMP_OVER;
    tree_node *ret = make(p, NODE_RET_INT, 0);
    if (!ret || !append(p, b, ret)) {
        remove_tree(ret);
        remove_tree(b);
        return nullptr;
    }
    pop(p, 2);
    return b;
}

// The statement kinds that start with a variable, a local or a primary
// chain and go on with "=" or an operator.
tree_node *parse_assignment_rest(parser *p, tree_node *target)
{
    const int32_t t = peek(p);
    const op_info op = binary_op(t);
    if (t != '=' && !op.prec) {
        remove_tree(target);
        fail_syntax(p);
        return nullptr;
    }
    // The target and the "=" or operator stay on the stack during the value.
    if (!push(p, 2)) {
        remove_tree(target);
        return nullptr;
    }
    consume(p);
    tree_node *value = parse_expr(p, EXPR_FULL, nullptr);
    if (!value) {
        remove_tree(target);
        return nullptr;
    }
    pop(p, 2);

    if (target->kind == NODE_LOAD_VAR || target->kind == NODE_LOAD_LOCAL) {
        const int32_t v = target->value.i;
        const bool local = target->kind == NODE_LOAD_LOCAL;
        if (op.prec) {
            // x + 1 stores x + x... the compound form does not count as an
            // assignment of the variable.
            value = make2(p, op.kind, target, value);
            target = nullptr;
            if (!value) return nullptr;
        } else {
            remove_tree(target);
            target = nullptr;
            vel_compiler *c = p->c;
            if (!local) {
                if (uint8_t *f = var_flags_of(c, v)) *f |= VAR_ASSIGNED;
            } else if (v < 0 && c->scopes) {
                vel_compiler_scope *s = &c->scopes[c->scope];
                const int64_t index = -(int64_t)v - 3;
                if (index >= 0 && index < s->locals_num && (uint64_t)index < s->locals_size)
                    s->local_flags[index] |= VAR_ASSIGNED;
            }
        }
        tree_node *n = make1(p, local ? NODE_SAVE_LOCAL : NODE_SAVE_VAR, value);
        if (n) n->value.i = v;
        return n;
    }

    // An element or a property: the compound form reads the target and
    // stores into a copy of it, so its container is evaluated twice.
    tree_node *store = target;
    if (op.prec) {
        store = clone_tree(target);
        if (!store) {
            remove_tree(target);
            remove_tree(value);
            fail_memory(p);
            return nullptr;
        }
        value = make2(p, op.kind, target, value);
        if (!value) {
            remove_tree(store);
            return nullptr;
        }
    }
    const bool prop = store->kind == NODE_LOAD_PROP;
    const int32_t slots = prop ? 2 : 3;
    resize_node(store, slots);
    if (store->count != slots) {
        remove_tree(store);
        remove_tree(value);
        fail_memory(p);
        return nullptr;
    }
    store->children[slots - 1] = value;
    store->kind = prop ? NODE_SAVE_PROP : NODE_SAVE_MEM;
    return store;
}

// A statement that starts with a primary: a call, or an element or a
// property that is assigned.
tree_node *parse_chain_statement(parser *p, tree_node *first)
{
    tree_node *chain = parse_expr(p, EXPR_POSTFIX, first);
    if (!chain) return nullptr;
    switch (chain->kind) {
    case NODE_CALL_BUILTIN:
        chain->kind = NODE_CALL_BUILTIN_VOID;
        return chain;
    case NODE_CALL:
        chain->kind = NODE_CALL_VOID;
        return chain;
    case NODE_LOAD_MEM:
    case NODE_LOAD_PROP:
        return parse_assignment_rest(p, chain);
    default:
        // A number standing alone: a statement is never a bare expression.
        remove_tree(chain);
        fail_syntax(p);
        return nullptr;
    }
}

tree_node *parse_label(parser *p, int32_t v)
{
    vel_compiler *c = p->c;
    uint8_t *f = var_flags_of(c, v);
    if (f && (*f & VAR_LABEL)) {
        vel_compile_error("label %s is already defined", var_name(c, v));
        fail_reported(p);
        return nullptr;
    }
    if (f && (*f & VAR_FUNCTION)) {
        vel_compile_error("label %s is already defined as function", var_name(c, v));
        fail_reported(p);
        return nullptr;
    }
    tree_node *n = make(p, NODE_LABEL, 0);
    if (!n) return nullptr;
    n->value.i = v;
    if (f) *f |= VAR_LABEL | VAR_ASSIGNED;
    return n;
}

tree_node *parse_var_statement(parser *p)
{
    if (!push(p, 1)) return nullptr;
    consume(p);
    const bool local = p->tok == TK_LOCAL;
    const int32_t v = p->val.i;
    const int32_t t = peek(p);
    if (t == ':' && !local) {
        if (!push(p, 1)) return nullptr;
        consume(p);
        pop(p, 2);
        return parse_label(p, v);
    }
    tree_node *target = local ? new_load_local_node(v) : new_load_var_node(v);
    if (!target) {
        fail_memory(p);
        return nullptr;
    }
    pop(p, 1);
    if (t == '(' || t == '[' || t == TK_PROP) return parse_chain_statement(p, target);
    return parse_assignment_rest(p, target);
}

tree_node *parse_if(parser *p)
{
    if (!push(p, 1)) return nullptr;
    consume(p);
    tree_node *cond = parse_expr(p, EXPR_FULL, nullptr);
    if (!cond) return nullptr;
    tree_node *body = nullptr;
    tree_node *other = nullptr;
    tree_node *n = nullptr;
    if (!push(p, 1)) goto failed;
    if (peek(p) != '{') {
        fail_syntax(p);
        goto failed;
    }
    if (!push(p, 1)) goto failed;
    consume(p);
    body = parse_statement_list(p);
    if (!body) goto failed;
    if (peek(p) == TK_ELSE) {
        // "statement_list }" stay below the else part.
        if (!push(p, 3)) goto failed;
        consume(p);
        if (peek(p) != '{') {
            fail_syntax(p);
            goto failed;
        }
        if (!push(p, 1)) goto failed;
        consume(p);
        other = parse_statement_list(p);
        if (!other) goto failed;
        pop(p, 4);
        n = make(p, NODE_IF_ELSE, 3);
        if (!n) goto failed;
        body->flags |= BLOCK_JUMP_IF_FALSE | BLOCK_JUMP_FURTHER;
        other->flags |= BLOCK_JUMP_OVER;
        n->children[0] = cond;
        n->children[1] = body;
        n->children[2] = other;
    } else {
        n = make(p, NODE_IF, 2);
        if (!n) goto failed;
        body->flags |= BLOCK_JUMP_IF_FALSE;
        n->children[0] = cond;
        n->children[1] = body;
    }
    pop(p, 3);
    return n;

failed:
    remove_tree(cond);
    remove_tree(body);
    remove_tree(other);
    return nullptr;
}

tree_node *parse_while(parser *p)
{
    vel_compiler *c = p->c;
    if (!push(p, 1)) return nullptr;
    consume(p);
    tree_node *cond = parse_expr(p, EXPR_FULL, nullptr);
    if (!cond) return nullptr;
    if (!push(p, 1)) {
        remove_tree(cond);
        return nullptr;
    }
    if (peek(p) != '{') {
        remove_tree(cond);
        fail_syntax(p);
        return nullptr;
    }
    if (!push(p, 2)) {
        remove_tree(cond);
        return nullptr;
    }
    consume(p);

    // Loop start, before the body's first token: the loop node with its
    // condition and its loop-end jump back to the condition.
    tree_node *w = make(p, NODE_WHILE, 3);
    tree_node *back = w ? make(p, NODE_CONTINUE, 0) : nullptr;
    if (!back) {
        remove_tree(w);
        remove_tree(cond);
        return nullptr;
    }
    back->value.target = cond;
    w->children[0] = cond;
    w->children[2] = back;
    const uint64_t room = bmem_get_size(c->loops) / sizeof(tree_node *);
    if (room <= (uint64_t)c->loops_num) {
        const uint64_t want = (uint64_t)c->loops_num + 1;
        tree_node **grown =
            c->loops ? static_cast<tree_node **>(bmem_resize(c->loops, want * sizeof(tree_node *)))
                     : bmem_new_array<tree_node *>(want, "yyparse");
        if (!grown) {
            remove_tree(w);
            fail_memory(p);
            return nullptr;
        }
        c->loops = grown;
    }
    c->loops[c->loops_num++] = w;

    tree_node *body = parse_statement_list(p);
    c->loops_num--;
    if (!body) {
        remove_tree(w);
        return nullptr;
    }
    body->flags |= BLOCK_JUMP_IF_FALSE | BLOCK_JUMP_FURTHER;
    w->children[1] = body;
    pop(p, 4);
    return w;
}

tree_node *parse_break(parser *p)
{
    vel_compiler *c = p->c;
    if (!push(p, 1)) return nullptr;
    consume(p);
    pop(p, 1);
    const int32_t level = p->val.i;
    if (c->loops_num - c->loops_base < 1) {
        vel_compile_error("operator 'break' can not be outside of while loop");
        fail_reported(p);
        return nullptr;
    }
    int64_t index = level == -1 ? c->loops_base : (int64_t)c->loops_num - level;
    if (index < c->loops_base || index >= c->loops_num) {
        vel_compile_error("wrong level number %d for 'break' operator", level);
        fail_reported(p);
        return nullptr;
    }
    tree_node *n = make(p, NODE_BREAK, 0);
    if (n) n->value.target = c->loops[index]->children[2];
    return n;
}

tree_node *parse_continue(parser *p)
{
    vel_compiler *c = p->c;
    if (!push(p, 1)) return nullptr;
    consume(p);
    pop(p, 1);
    if (c->loops_num - c->loops_base < 1) {
        vel_compile_error("operator 'continue' can not be outside of while loop");
        fail_reported(p);
        return nullptr;
    }
    tree_node *n = make(p, NODE_CONTINUE, 0);
    if (n) n->value.target = c->loops[c->loops_num - 1]->children[2];
    return n;
}

// fn name($a, $b) { ... }
tree_node *parse_fn(parser *p)
{
    vel_compiler *c = p->c;
    if (!push(p, 2)) return nullptr;
    consume(p);
    // The function's scope is open and its parameters are being read before
    // the name is scanned.
    if (!open_scope(c)) {
        fail_memory(p);
        return nullptr;
    }
    c->in_params = 1;
    const int32_t loops_base = c->loops_base;
    c->loops_base = c->loops_num;

    tree_node *body = nullptr;
    int32_t v = 0;
    if (peek(p) != TK_VAR) goto syntax;
    v = p->val.i;
    if (!push(p, 1)) goto failed;
    consume(p);
    if (peek(p) != '(') goto syntax;
    if (!push(p, 1)) goto failed;
    consume(p);

    // The list may start empty before a comma, as in fn f(, $a).
    if (peek(p) == TK_LOCAL) consume(p);
    if (!push(p, 1)) goto failed;
    while (peek(p) == ',') {
        if (!push(p, 1)) goto failed;
        consume(p);
        if (peek(p) != TK_LOCAL) goto syntax;
        if (!push(p, 1)) goto failed;
        consume(p);
        pop(p, 2);
    }
    if (peek(p) != ')') goto syntax;
    if (!push(p, 2)) goto failed;
    consume(p);

    // After ")" and before "{" is scanned: the body's names are locals.
    c->in_params = 0;
    {
        uint8_t *f = var_flags_of(c, v);
        if (f && (*f & VAR_FUNCTION)) {
            vel_compile_error("function %s is already defined", var_name(c, v));
            goto reported;
        }
        if (f && (*f & VAR_LABEL)) {
            vel_compile_error("function %s is already defined as label", var_name(c, v));
            goto reported;
        }
        if (f) *f |= VAR_FUNCTION | VAR_ASSIGNED;
    }
    if (peek(p) != '{') goto syntax;
    if (!push(p, 1)) goto failed;
    consume(p);
    body = parse_statement_list(p);
    c->loops_base = loops_base;
    if (!body) return nullptr;
    {
        tree_node *b = remove_lsym_table(body);
        if (!b) {
            fail_reported(p);
            return nullptr;
        }
        b->flags |= BLOCK_JUMP_OVER;
        tree_node *ret = make(p, NODE_RET_INT, 0);
        tree_node *label = ret ? make(p, NODE_FN_LABEL, 1) : nullptr;
        tree_node *target = label ? make(p, NODE_EMPTY, 0) : nullptr;
        if (target) {
            label->value.i = v;
            target->value.target = b;
            label->children[0] = target;
        }
        if (!target || !append(p, b, ret)) {
            remove_tree(ret);
            remove_tree(label);
            remove_tree(b);
            return nullptr;
        }
        if (!append(p, b, label)) {
            remove_tree(label);
            remove_tree(b);
            return nullptr;
        }
        pop(p, 8);
        return b;
    }

syntax:
    fail_syntax(p);
    goto failed;
reported:
    fail_reported(p);
failed:
    c->loops_base = loops_base;
    return nullptr;
}

// include "file": the included text is current before the next token.
tree_node *parse_include(parser *p)
{
    if (!push(p, 1)) return nullptr;
    consume(p);
    if (peek(p) != TK_NUM_I) {
        fail_syntax(p);
        return nullptr;
    }
    if (!push(p, 1)) return nullptr;
    consume(p);
    pop(p, 2);
    if (!p->tok_string) {
        // Only a string literal names a file; any other number would take
        // the name from whatever container happens to have it.
        vel_compile_error("include needs a file name in double quotes");
        fail_reported(p);
        return nullptr;
    }
    if (include_push(p->val.i) != 0) {
        fail_reported(p);
        return nullptr;
    }
    return make(p, NODE_EMPTY, 0);
}

tree_node *parse_ret(parser *p)
{
    if (!push(p, 1)) return nullptr;
    consume(p);
    if (peek(p) != '(') {
        pop(p, 1);
        return make(p, NODE_RET_INT, 0);
    }
    if (!push(p, 1)) return nullptr;
    consume(p);
    tree_node *value = parse_expr(p, EXPR_FULL, nullptr);
    if (!value) return nullptr;
    if (!push(p, 1) || peek(p) != ')') {
        remove_tree(value);
        fail_syntax(p);
        return nullptr;
    }
    if (!push(p, 1)) {
        remove_tree(value);
        return nullptr;
    }
    consume(p);
    pop(p, 4);
    return make1(p, NODE_RET, value);
}

// One statement; its first token is the lookahead.
tree_node *parse_statement(parser *p)
{
    switch (peek(p)) {
    case TK_HALT:
        if (!push(p, 1)) return nullptr;
        consume(p);
        pop(p, 1);
        return make(p, NODE_HALT, 0);
    case TK_GO: {
        if (!push(p, 1)) return nullptr;
        consume(p);
        tree_node *target = parse_expr(p, EXPR_FULL, nullptr);
        if (!target) return nullptr;
        pop(p, 1);
        return make1(p, NODE_GO, target);
    }
    case TK_VAR:
    case TK_LOCAL:
        return parse_var_statement(p);
    case TK_NUM_I:
    case TK_NUM_F:
    case TK_BUILTIN:
        return parse_chain_statement(p, nullptr);
    case TK_RET:
        return parse_ret(p);
    case TK_IF:
        return parse_if(p);
    case TK_WHILE:
        return parse_while(p);
    case TK_BREAK:
        return parse_break(p);
    case TK_CONTINUE:
        return parse_continue(p);
    case TK_FN:
        return parse_fn(p);
    case TK_INCLUDE:
        return parse_include(p);
    default:
        fail_syntax(p);
        return nullptr;
    }
}

} // namespace

void yyerror(const char *message)
{
    vel_compile_error("%s", message);
}

int yyparse()
{
    vel_compiler *c = vel_compiler_state;
    if (!c) return 1;
    parser p;
    std::memset(&p, 0, sizeof p);
    p.c = c;
    // The initial state, then the empty program.
    p.depth = 1;
    push(&p, 1);

    if (!c->root) {
        c->root = node(NODE_BLOCK, 0);
        if (!c->root) fail_memory(&p);
    }
    while (!p.error) {
        const int32_t t = peek(&p);
        if (t < 0) {
            // The input ends where the program is complete, unless the end
            // is one the scanner made after reporting an error: that
            // compilation has failed whatever the rest would have been.
            if (c->failed) p.error = true;
            break;
        }
        if (!starts_statement(t)) {
            fail_syntax(&p);
            break;
        }
        tree_node *s = parse_statement(&p);
        if (!s) break;
        if (c->statement)
            c->statement(s, c);
        else if (!append(&p, c->root, s))
            remove_tree(s);
    }
    bmem_free(p.xs);
    if (!p.error) return 0;

    // The state is left as the driver can release it: no scope open but
    // the empty top level, no loop, no included text, and the tree built so
    // far under root.
    c->in_params = 0;
    c->loops_num = 0;
    c->loops_base = 0;
    close_all_scopes(c);
    include_pop_all();
    return 1;
}

void create_empty_lsym_table()
{
    vel_compiler *c = vel_compiler_state;
    if (c && !open_scope(c)) log_printf("create_empty_lsym_table: not enough memory\n");
}

tree_node *remove_lsym_table(tree_node *body)
{
    vel_compiler *c = vel_compiler_state;
    if (!c || !c->scopes || c->scope < 0 || (uint64_t)c->scope >= scopes_capacity(c)) return body;
    vel_compiler_scope *s = &c->scopes[c->scope];
    tree_node *result = body;
    if (s->locals_num > 0 && body) {
        // The locals' slots are reserved before the body runs.
        tree_node *reserve = node(NODE_RESERVE, 0);
        tree_node *wrap = reserve ? node(NODE_BLOCK, 2) : nullptr;
        if (!wrap) {
            remove_tree(reserve);
            vel_compile_error("not enough memory");
            remove_tree(body);
            result = nullptr;
        } else {
            reserve->value.i = -s->locals_num;
            wrap->children[0] = reserve;
            wrap->children[1] = body;
            result = wrap;
        }
    }
    if (result) {
        for (int32_t i = 0; i < s->locals_num && (uint64_t)i < s->locals_size; i++) {
            if (s->local_flags[i] & VAR_ASSIGNED) continue;
            const char *name = s->local_names[i] ? s->local_names[i] : "$?";
            vel_compile_error("local variable %s is not initialized", name);
            remove_tree(result);
            result = nullptr;
            break;
        }
    }
    // Every name is freed, those after an uninitialised one too.
    empty_scope(s);
    c->scope--;
    return result;
}
