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

#define NAME(number, name, failure) #name,
const char *const builtin_names[] = {VEL_BUILTIN_LIST(NAME)};
#undef NAME

// The list must hold every number once and in order, since the names, the
// failure results and the handler table are all indexed by position.
#define NUMBER(number, name, failure) number,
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

// One line per built-in number. Each family's handlers replace the interim
// handler at their numbers as they are written; a handler shared by several
// numbers stands at each of them.
const vel_vm_builtin_fn vel_vm_builtin_handlers[VEL_BUILTINS_NUM] = {
    fn_new,  // 0 new
    fn_remove,  // 1 remove
    fn_remove_with_alpha,  // 2 remove_with_alpha
    fn_resize,  // 3 resize
    fn_rotate,  // 4 rotate
    fn_clean,  // 5 clean
    fn_clone,  // 6 clone
    fn_copy,  // 7 copy
    fn_get_size,  // 8 get_size
    fn_get_size,  // 9 get_xsize
    fn_get_size,  // 10 get_ysize
    fn_get_size,  // 11 get_esize
    fn_get_size,  // 12 get_type
    fn_get_flags,  // 13 get_flags
    fn_set_flags,  // 14 set_flags
    fn_reset_flags,  // 15 reset_flags
    fn_get_prop_OR_set_prop,  // 16 get_prop
    fn_get_prop_OR_set_prop,  // 17 set_prop
    fn_remove_props,  // 18 remove_props
    fn_convert_type,  // 19 convert_type
    fn_show_memory_debug_messages,  // 20 show_memory_debug_messages
    fn_zlib_pack,  // 21 zlib_pack
    fn_zlib_unpack,  // 22 zlib_unpack
    fn_num_to_str,  // 23 num_to_str
    fn_str_to_num,  // 24 str_to_num
    fn_strcat,  // 25 strcat
    fn_strcmp_OR_strstr,  // 26 strcmp
    fn_strlen,  // 27 strlen
    fn_strcmp_OR_strstr,  // 28 strstr
    fn_sprintf,  // 29 sprintf
    fn_sprintf,  // 30 printf
    fn_sprintf,  // 31 fprintf
    fn_sprintf,  // 32 logf
    fn_get_log,  // 33 get_log
    fn_get_system_log,  // 34 get_system_log
    fn_load,  // 35 load
    fn_fload,  // 36 fload
    fn_save,  // 37 save
    fn_fsave,  // 38 fsave
    fn_get_real_path,  // 39 get_real_path
    fn_new_flist,  // 40 new_flist
    fn_remove_flist,  // 41 remove_flist
    fn_get_flist_name,  // 42 get_flist_name
    fn_get_flist_type,  // 43 get_flist_type
    fn_flist_next,  // 44 flist_next
    fn_get_file_size,  // 45 get_file_size
    fn_remove_file,  // 46 remove_file
    fn_rename_file,  // 47 rename_file
    fn_copy_file,  // 48 copy_file
    fn_create_directory,  // 49 create_directory
    fn_set_disk0,  // 50 set_disk0
    fn_get_disk0,  // 51 get_disk0
    fn_fopen,  // 52 fopen
    fn_fopen_mem,  // 53 fopen_mem
    fn_fclose,  // 54 fclose
    fn_fputc,  // 55 fputc
    fn_fputs,  // 56 fputs
    fn_fwrite,  // 57 fwrite
    fn_fgetc,  // 58 fgetc
    fn_fwrite,  // 59 fgets
    fn_fwrite,  // 60 fread
    fn_feof,  // 61 feof
    fn_feof,  // 62 fflush
    fn_fseek,  // 63 fseek
    fn_feof,  // 64 ftell
    fn_setxattr,  // 65 setxattr
    fn_frame,  // 66 frame
    fn_vsync,  // 67 vsync
    fn_set_screen,  // 68 set_screen
    fn_get_screen,  // 69 get_screen
    fn_set_zbuf,  // 70 set_zbuf
    fn_get_zbuf,  // 71 get_zbuf
    fn_clear_zbuf,  // 72 clear_zbuf
    fn_get_color,  // 73 get_color
    fn_get_red,  // 74 get_red
    fn_get_green,  // 75 get_green
    fn_get_blue,  // 76 get_blue
    fn_get_blend,  // 77 get_blend
    fn_transp,  // 78 transp
    fn_get_transp,  // 79 get_transp
    fn_clear,  // 80 clear
    fn_dot,  // 81 dot
    fn_dot3d,  // 82 dot3d
    fn_get_dot,  // 83 get_dot
    fn_get_dot3d,  // 84 get_dot3d
    fn_line,  // 85 line
    fn_line3d,  // 86 line3d
    fn_box,  // 87 box
    fn_fbox,  // 88 fbox
    fn_velm,  // 89 velm
    fn_triangles3d,  // 90 triangles3d
    fn_sort_triangles3d,  // 91 sort_triangles3d
    fn_set_key_color,  // 92 set_key_color
    fn_get_key_color,  // 93 get_key_color
    fn_set_alpha,  // 94 set_alpha
    fn_get_alpha,  // 95 get_alpha
    fn_print,  // 96 print
    fn_get_text_size,  // 97 get_text_xsize
    fn_get_text_size,  // 98 get_text_ysize
    fn_set_font,  // 99 set_font
    fn_get_font,  // 100 get_font
    fn_effector,  // 101 effector
    fn_color_gradient,  // 102 color_gradient
    fn_split_channels,  // 103 split_rgb
    fn_split_channels,  // 104 split_ycbcr
    fn_set_gl_callback,  // 105 set_gl_callback
    fn_remove_gl_data,  // 106 remove_gl_data
    fn_gl_draw_arrays,  // 107 gl_draw_arrays
    fn_gl_blend_func,  // 108 gl_blend_func
    fn_gl_bind_framebuffer,  // 109 gl_bind_framebuffer
    fn_unpack_frame,  // 110 unpack_frame
    fn_pack_frame,  // 111 pack_frame
    fn_create_anim,  // 112 create_anim
    fn_remove_anim,  // 113 remove_anim
    fn_clone_frame,  // 114 clone_frame
    fn_remove_frame,  // 115 remove_frame
    fn_play,  // 116 play
    fn_stop,  // 117 stop
    fn_video_open,  // 118 video_open
    fn_video_close,  // 119 video_close
    fn_video_start,  // 120 video_start
    fn_video_stop,  // 121 video_stop
    fn_video_set_props,  // 122 video_set_props
    fn_video_get_props,  // 123 video_get_props
    fn_video_capture_frame,  // 124 video_capture_frame
    fn_t_reset,  // 125 t_reset
    fn_t_rotate,  // 126 t_rotate
    fn_t_translate,  // 127 t_translate
    fn_t_scale,  // 128 t_scale
    fn_t_push_matrix,  // 129 t_push_matrix
    fn_t_pop_matrix,  // 130 t_pop_matrix
    fn_t_get_matrix,  // 131 t_get_matrix
    fn_t_set_matrix,  // 132 t_set_matrix
    fn_t_mul_matrix,  // 133 t_mul_matrix
    fn_t_point,  // 134 t_point
    fn_set_audio_callback,  // 135 set_audio_callback
    fn_enable_audio_input,  // 136 enable_audio_input
    fn_get_note_freq,  // 137 get_note_freq
    fn_midi_open_client,  // 138 midi_open_client
    fn_midi_close_client,  // 139 midi_close_client
    fn_midi_get_device,  // 140 midi_get_device
    fn_midi_open_port,  // 141 midi_open_port
    fn_midi_reopen_port,  // 142 midi_reopen_port
    fn_midi_close_port,  // 143 midi_close_port
    fn_midi_get_event,  // 144 midi_get_event
    fn_midi_get_event_time,  // 145 midi_get_event_time
    fn_midi_next_event,  // 146 midi_next_event
    fn_midi_send_event,  // 147 midi_send_event
    fn_start_timer,  // 148 start_timer
    fn_get_timer,  // 149 get_timer
    fn_get_year,  // 150 get_year
    fn_get_month,  // 151 get_month
    fn_get_day,  // 152 get_day
    fn_get_hours,  // 153 get_hours
    fn_get_minutes,  // 154 get_minutes
    fn_get_seconds,  // 155 get_seconds
    fn_get_ticks,  // 156 get_ticks
    fn_get_tps,  // 157 get_tps
    fn_sleep,  // 158 sleep
    fn_get_event,  // 159 get_event
    fn_set_quit_action,  // 160 set_quit_action
    fn_thread_create,  // 161 thread_create
    fn_thread_destroy,  // 162 thread_destroy
    fn_mutex_create,  // 163 mutex_create
    fn_mutex_destroy,  // 164 mutex_destroy
    fn_mutex_lock,  // 165 mutex_lock
    fn_mutex_trylock,  // 166 mutex_trylock
    fn_mutex_unlock,  // 167 mutex_unlock
    fn_acos,  // 168 acos
    fn_acosh,  // 169 acosh
    fn_asin,  // 170 asin
    fn_asinh,  // 171 asinh
    fn_atan,  // 172 atan
    fn_atanh,  // 173 atanh
    fn_ceil,  // 174 ceil
    fn_cos,  // 175 cos
    fn_cosh,  // 176 cosh
    fn_exp,  // 177 exp
    fn_exp2,  // 178 exp2
    fn_expm1,  // 179 expm1
    fn_abs,  // 180 abs
    fn_floor,  // 181 floor
    fn_mod,  // 182 mod
    fn_log,  // 183 log
    fn_log2,  // 184 log2
    fn_log10,  // 185 log10
    fn_pow,  // 186 pow
    fn_sin,  // 187 sin
    fn_sinh,  // 188 sinh
    fn_sqrt,  // 189 sqrt
    fn_tan,  // 190 tan
    fn_tanh,  // 191 tanh
    fn_rand,  // 192 rand
    fn_rand_seed,  // 193 rand_seed
    fn_op_cn,  // 194 op_cn
    fn_op_cc,  // 195 op_cc
    fn_op_ccn,  // 196 op_ccn
    fn_generator,  // 197 generator
    fn_wavetable_generator,  // 198 wavetable_generator
    fn_sampler,  // 199 sampler
    fn_envelope2p,  // 200 envelope2p
    fn_gradient,  // 201 gradient
    fn_fft,  // 202 fft
    fn_new_filter,  // 203 new_filter
    fn_remove_filter,  // 204 remove_filter
    fn_init_filter,  // 205 init_filter
    fn_reset_filter,  // 206 reset_filter
    fn_apply_filter,  // 207 apply_filter
    fn_replace_values,  // 208 replace_values
    fn_copy_and_resize,  // 209 copy_and_resize
    fn_file_dialog,  // 210 file_dialog
    fn_prefs_dialog,  // 211 prefs_dialog
    fn_open_url,  // 212 open_url
    fn_dlopen,  // 213 dlopen
    fn_dlclose,  // 214 dlclose
    fn_dlsym,  // 215 dlsym
    fn_dlcall,  // 216 dlcall
    fn_system,  // 217 system
    fn_argc,  // 218 argc
    fn_argv,  // 219 argv
    fn_exit,  // 220 exit
    fn_open_url,  // 221 system_copy
    fn_system_paste,  // 222 system_paste
    fn_send_file_to_email,  // 223 send_file_to_email
    fn_send_file_to_email,  // 224 send_file_to_gallery
    fn_open_webserver,  // 225 open_webserver
    fn_set_audio_play_status,  // 226 set_audio_play_status
    fn_get_audio_event,  // 227 get_audio_event
};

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
