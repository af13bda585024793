// compile_tree, resolve_jumps: code generation from the folded syntax tree
// into the VM's code buffer, with the second pass over forward jumps.
//
// Every node's operands come before its own words, so each expression
// leaves one value on the stack and each statement leaves it as it was.
// A block that is jumped over reserves its jump slot before its content and
// rewrites it once the content's length is known; only the forward jumps of
// break and continue wait for resolve_jumps.
#include <cstdint>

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

// Code the VM cannot run as written: reported once as a compile error, and
// the driver fails the compilation.
void code_too_long()
{
    vel_compiler *c = vel_compiler_state;
    if (!c->code_error) vel_compile_error("code block is too long");
    c->code_error = 1;
}

// The distance is logged as it is known; the line break is a line of its
// own so that the message keeps its text.
void log_jump_too_far(int64_t d)
{
    log_printf("JMP is too far! %d", (int32_t)d);
    log_printf("\n");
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
            log_printf("compile_tree: not enough memory for the jump list\n");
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
            if (code_address(n->start + c->jump_size, &addr)) emit_push_int((int32_t)addr);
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
    walk_frame *stack = bmem_new_array<walk_frame>(64, __func__);
    if (!stack) {
        log_printf("compile_tree: not enough memory\n");
        code_too_long();
        return;
    }
    uint64_t depth = 1;
    stack[0] = {root, 0};
    begin_node(root);
    while (depth > 0) {
        walk_frame *top = &stack[depth - 1];
        tree_node *n = top->node;
        if (top->next_child < n->count) {
            tree_node *child = n->children[top->next_child++];
            if (!child) continue;
            if ((depth + 1) * sizeof(walk_frame) > bmem_get_size(stack)) {
                walk_frame *grown =
                    (walk_frame *)bmem_resize(stack, depth * 2 * sizeof(walk_frame));
                if (!grown) {
                    log_printf("compile_tree: not enough memory\n");
                    code_too_long();
                    break;
                }
                stack = grown;
            }
            stack[depth++] = {child, 0};
            begin_node(child);
            continue;
        }
        finish_node(n);
        depth--;
    }
    bmem_free(stack);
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
