// The opcode name and operand tables, made from the one opcode list.
#include "lang/vm/vm_opcodes.h"

// Listings print the bare names ("NOP" ... "RET"), without the enum prefix.
const char *const vel_vm_opcode_names[VEL_OPCODES_NUM] = {
#define VEL_OP_NAME(name, kind) #name,
    VEL_VM_OPCODES(VEL_OP_NAME)
#undef VEL_OP_NAME
};

const uint8_t vel_vm_opcode_operands[VEL_OPCODES_NUM] = {
#define VEL_OP_KIND(name, kind) (uint8_t) VEL_OPERAND_##kind,
    VEL_VM_OPCODES(VEL_OP_KIND)
#undef VEL_OP_KIND
};
