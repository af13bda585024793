// The built-in call interface: the handler table by number, the built-ins'
// names, and the readers of size and text parameters.
#include "lang/builtins/builtins.h"

#include <cmath>

#include "lang/builtins/builtin_list.h"
#include "lang/builtins/fn_anim.h"
#include "lang/builtins/fn_audio.h"
#include "lang/builtins/fn_container.h"
#include "lang/builtins/fn_data.h"
#include "lang/builtins/fn_file.h"
#include "lang/builtins/fn_effect.h"
#include "lang/builtins/fn_filter.h"
#include "lang/builtins/fn_gl.h"
#include "lang/builtins/fn_image.h"
#include "lang/builtins/fn_math.h"
#include "lang/builtins/fn_midi.h"
#include "lang/builtins/fn_op_cc.h"
#include "lang/builtins/fn_op_cn.h"
#include "lang/builtins/fn_sampler.h"
#include "lang/builtins/fn_screen.h"
#include "lang/builtins/fn_signal.h"
#include "lang/builtins/fn_string.h"
#include "lang/builtins/fn_system.h"
#include "lang/builtins/fn_time.h"
#include "lang/builtins/fn_transform.h"
#include "lang/builtins/fn_video.h"
#include "lang/vm/vm_container.h"

namespace {

#define NAME(number, name, failure, handler) #name,
const char *const builtin_names[] = {VEL_BUILTIN_LIST(NAME)};
#undef NAME

// The list must hold every number once and in order, since the names, the
// failure results and the handler table are all indexed by position.
#define NUMBER(number, name, failure, handler) number,
constexpr uint32_t builtin_numbers[] = {VEL_BUILTIN_LIST(NUMBER)};
#undef NUMBER

constexpr bool numbers_in_order()
{
    for (uint32_t n = 0; n < sizeof(builtin_numbers) / sizeof(builtin_numbers[0]); n++)
        if (builtin_numbers[n] != n) return false;
    return true;
}

static_assert(sizeof(builtin_numbers) / sizeof(builtin_numbers[0]) == VEL_BUILTINS_NUM,
              "the built-in list must have one entry per number");
static_assert(numbers_in_order(), "the built-in list must be in number order");

// A float that C++ cannot convert to uint64_t directly (a negative one, NaN,
// or one of 2^64 and more) takes the value that fails every range test the
// way its integer counterpart would: a negative float becomes the
// sign-extended truncated integer (-1.5 gives 0xFFFFFFFFFFFFFFFF like the
// integer -1, and anything below -2^63 saturates at 0x8000000000000000);
// NaN and floats of 2^64 and more become 0xFFFFFFFFFFFFFFFF. NaN is not
// taken as 0, which would pass as a valid offset. Floats above -1 and below
// 2^64 truncate toward zero.
uint64_t size_from_float(float f)
{
    constexpr float two_63 = 9223372036854775808.0f;
    constexpr float two_64 = 18446744073709551616.0f;
    if (std::isnan(f) || f >= two_64) return UINT64_MAX;
    if (f >= two_63) return (uint64_t)f;
    if (f < -two_63) return (uint64_t)INT64_MIN;
    return (uint64_t)(int64_t)f;
}

}  // namespace

// The handler table, one entry per row of the list: a row without its
// handler, or naming a function that does not exist, does not compile.
#define HANDLER(number, name, failure, handler) handler,
const vel_vm_builtin_fn vel_vm_builtin_handlers[VEL_BUILTINS_NUM] = {VEL_BUILTIN_LIST(HANDLER)};
#undef HANDLER

const char *vel_builtin_name(uint32_t fn_num)
{
    return fn_num < VEL_BUILTINS_NUM ? builtin_names[fn_num] : nullptr;
}

uint64_t vel_param_size(size_t first, int32_t i, const vel_vm_thread *th)
{
    const vel_vm_value &v = th->stack[first + i];
    if (th->stack_types[first + i] == VEL_TYPE_INT) return (uint64_t)(int64_t)v.i;
    return size_from_float(v.f);
}

char *vel_param_text(size_t first, int32_t i, uint8_t *made, vel_vm_thread *th, vel_vm *vm)
{
    *made = 0;
    return vel_vm_make_cstring_from_container(vel_param_int(first, i, th), made, vm);
}
