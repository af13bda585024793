// The list of the language's built-in functions: number, registered name,
// the result a call gives when the built-in fails, and the handler that runs
// it.
//
// Expand a list by defining a macro of the entry's shape and passing it:
//
//     #define NAME(number, name, failure, handler) #name,
//     const char *const names[] = {VEL_BUILTIN_LIST(NAME)};
//     #undef NAME
//
// Entries stand in number order, one per number from 0 to 227, so that an
// expansion indexed by position is indexed by number. Names are bare tokens;
// expansions take them with # (or paste them with ##), never as plain
// arguments, so no macro of the same name can change them.
//
// The failure is what a program sees when the built-in cannot do its work:
// an integer result of -1, 0 or 1 (by convention -1 where a container
// number, an index or a status comes back, 0 for counts and stream handles,
// 1 for the size queries), or no result at all, in which case the call's
// value is its last parameter unchanged.
//
// The handler is the function of the built-in's family that the interpreter
// calls for the number; a handler shared by several numbers stands on each
// of their rows, and a built-in whose family is not there yet names
// fn_not_available. Only the handler table expands this column, so the
// compiler can take the names and numbers without the handlers.
#pragma once

enum { VEL_BUILTINS_NUM = 228 };

enum vel_builtin_failure {
    VEL_FAIL_NEG1 = 0,  // writes the integer -1
    VEL_FAIL_0 = 1,     // writes the integer 0
    VEL_FAIL_1 = 2,     // writes the integer 1
    VEL_FAIL_NONE = 3,  // writes nothing
};

#define VEL_BUILTIN_LIST(VEL_BUILTIN) \
    /* Containers. */ \
    VEL_BUILTIN(0, new, VEL_FAIL_NEG1, fn_new) \
    VEL_BUILTIN(1, remove, VEL_FAIL_NONE, fn_remove) \
    VEL_BUILTIN(2, remove_with_alpha, VEL_FAIL_NONE, fn_remove_with_alpha) \
    VEL_BUILTIN(3, resize, VEL_FAIL_1, fn_resize) /* 1: not resized */ \
    VEL_BUILTIN(4, rotate, VEL_FAIL_1, fn_rotate) /* 1: not rotated */ \
    VEL_BUILTIN(5, clean, VEL_FAIL_NONE, fn_clean) \
    VEL_BUILTIN(6, clone, VEL_FAIL_NEG1, fn_clone) \
    VEL_BUILTIN(7, copy, VEL_FAIL_NEG1, fn_copy) \
    VEL_BUILTIN(8, get_size, VEL_FAIL_1, fn_get_size) \
    VEL_BUILTIN(9, get_xsize, VEL_FAIL_1, fn_get_size) \
    VEL_BUILTIN(10, get_ysize, VEL_FAIL_1, fn_get_size) \
    VEL_BUILTIN(11, get_esize, VEL_FAIL_1, fn_get_size) \
    VEL_BUILTIN(12, get_type, VEL_FAIL_1, fn_get_size) \
    VEL_BUILTIN(13, get_flags, VEL_FAIL_0, fn_get_flags) \
    VEL_BUILTIN(14, set_flags, VEL_FAIL_NONE, fn_set_flags) \
    VEL_BUILTIN(15, reset_flags, VEL_FAIL_NONE, fn_reset_flags) \
    /* 16 fails as when not found and no default is given. */ \
    VEL_BUILTIN(16, get_prop, VEL_FAIL_0, fn_get_prop_OR_set_prop) \
    VEL_BUILTIN(17, set_prop, VEL_FAIL_NONE, fn_get_prop_OR_set_prop) \
    VEL_BUILTIN(18, remove_props, VEL_FAIL_NONE, fn_remove_props) \
    VEL_BUILTIN(19, convert_type, VEL_FAIL_1, fn_convert_type) \
    VEL_BUILTIN(20, show_memory_debug_messages, VEL_FAIL_NONE, fn_show_memory_debug_messages) \
    VEL_BUILTIN(21, zlib_pack, VEL_FAIL_NEG1, fn_zlib_pack) \
    VEL_BUILTIN(22, zlib_unpack, VEL_FAIL_NEG1, fn_zlib_unpack) \
    /* Texts, formatted output and the logs. */ \
    VEL_BUILTIN(23, num_to_str, VEL_FAIL_NONE, fn_num_to_str) \
    VEL_BUILTIN(24, str_to_num, VEL_FAIL_0, fn_str_to_num) \
    VEL_BUILTIN(25, strcat, VEL_FAIL_NONE, fn_strcat) \
    VEL_BUILTIN(26, strcmp, VEL_FAIL_NEG1, fn_strcmp_OR_strstr) \
    VEL_BUILTIN(27, strlen, VEL_FAIL_0, fn_strlen) \
    VEL_BUILTIN(28, strstr, VEL_FAIL_NEG1, fn_strcmp_OR_strstr) \
    VEL_BUILTIN(29, sprintf, VEL_FAIL_NEG1, fn_sprintf) \
    VEL_BUILTIN(30, printf, VEL_FAIL_NEG1, fn_sprintf) \
    VEL_BUILTIN(31, fprintf, VEL_FAIL_NEG1, fn_sprintf) \
    VEL_BUILTIN(32, logf, VEL_FAIL_NEG1, fn_sprintf) \
    VEL_BUILTIN(33, get_log, VEL_FAIL_NEG1, fn_get_log) \
    VEL_BUILTIN(34, get_system_log, VEL_FAIL_NEG1, fn_get_system_log) \
    /* Files and streams. */ \
    VEL_BUILTIN(35, load, VEL_FAIL_NEG1, fn_load) \
    VEL_BUILTIN(36, fload, VEL_FAIL_NEG1, fn_fload) \
    VEL_BUILTIN(37, save, VEL_FAIL_NEG1, fn_save) \
    VEL_BUILTIN(38, fsave, VEL_FAIL_NEG1, fn_fsave) \
    VEL_BUILTIN(39, get_real_path, VEL_FAIL_NEG1, fn_get_real_path) \
    VEL_BUILTIN(40, new_flist, VEL_FAIL_NEG1, fn_new_flist) \
    VEL_BUILTIN(41, remove_flist, VEL_FAIL_NONE, fn_remove_flist) \
    VEL_BUILTIN(42, get_flist_name, VEL_FAIL_NEG1, fn_get_flist_name) \
    VEL_BUILTIN(43, get_flist_type, VEL_FAIL_NEG1, fn_get_flist_type) \
    VEL_BUILTIN(44, flist_next, VEL_FAIL_0, fn_flist_next) \
    VEL_BUILTIN(45, get_file_size, VEL_FAIL_0, fn_get_file_size) \
    VEL_BUILTIN(46, remove_file, VEL_FAIL_NEG1, fn_remove_file) \
    VEL_BUILTIN(47, rename_file, VEL_FAIL_NEG1, fn_rename_file) \
    VEL_BUILTIN(48, copy_file, VEL_FAIL_NEG1, fn_copy_file) \
    VEL_BUILTIN(49, create_directory, VEL_FAIL_NEG1, fn_create_directory) \
    VEL_BUILTIN(50, set_disk0, VEL_FAIL_NONE, fn_set_disk0) \
    VEL_BUILTIN(51, get_disk0, VEL_FAIL_0, fn_get_disk0) \
    VEL_BUILTIN(52, fopen, VEL_FAIL_0, fn_fopen) \
    VEL_BUILTIN(53, fopen_mem, VEL_FAIL_0, fn_fopen_mem) \
    VEL_BUILTIN(54, fclose, VEL_FAIL_NEG1, fn_fclose) \
    VEL_BUILTIN(55, fputc, VEL_FAIL_NEG1, fn_fputc) \
    VEL_BUILTIN(56, fputs, VEL_FAIL_NEG1, fn_fputs) \
    VEL_BUILTIN(57, fwrite, VEL_FAIL_0, fn_fwrite) \
    VEL_BUILTIN(58, fgetc, VEL_FAIL_NEG1, fn_fgetc) \
    VEL_BUILTIN(59, fgets, VEL_FAIL_0, fn_fwrite) \
    VEL_BUILTIN(60, fread, VEL_FAIL_0, fn_fwrite) \
    VEL_BUILTIN(61, feof, VEL_FAIL_1, fn_feof) /* a failed stream reads as ended */ \
    VEL_BUILTIN(62, fflush, VEL_FAIL_NEG1, fn_feof) \
    VEL_BUILTIN(63, fseek, VEL_FAIL_NEG1, fn_fseek) \
    VEL_BUILTIN(64, ftell, VEL_FAIL_NEG1, fn_feof) \
    VEL_BUILTIN(65, setxattr, VEL_FAIL_NEG1, fn_setxattr) \
    /* Screen and drawing (89 draws images). */ \
    VEL_BUILTIN(66, frame, VEL_FAIL_NEG1, fn_frame) \
    VEL_BUILTIN(67, vsync, VEL_FAIL_NONE, fn_vsync) \
    VEL_BUILTIN(68, set_screen, VEL_FAIL_NONE, fn_set_screen) \
    VEL_BUILTIN(69, get_screen, VEL_FAIL_NEG1, fn_get_screen) \
    VEL_BUILTIN(70, set_zbuf, VEL_FAIL_NONE, fn_set_zbuf) \
    VEL_BUILTIN(71, get_zbuf, VEL_FAIL_NEG1, fn_get_zbuf) \
    VEL_BUILTIN(72, clear_zbuf, VEL_FAIL_NONE, fn_clear_zbuf) \
    VEL_BUILTIN(73, get_color, VEL_FAIL_NONE, fn_get_color) \
    VEL_BUILTIN(74, get_red, VEL_FAIL_NONE, fn_get_red) \
    VEL_BUILTIN(75, get_green, VEL_FAIL_NONE, fn_get_green) \
    VEL_BUILTIN(76, get_blue, VEL_FAIL_NONE, fn_get_blue) \
    VEL_BUILTIN(77, get_blend, VEL_FAIL_NONE, fn_get_blend) \
    VEL_BUILTIN(78, transp, VEL_FAIL_NONE, fn_transp) \
    VEL_BUILTIN(79, get_transp, VEL_FAIL_0, fn_get_transp) \
    VEL_BUILTIN(80, clear, VEL_FAIL_NONE, fn_clear) \
    VEL_BUILTIN(81, dot, VEL_FAIL_NONE, fn_dot) \
    VEL_BUILTIN(82, dot3d, VEL_FAIL_NONE, fn_dot3d) \
    VEL_BUILTIN(83, get_dot, VEL_FAIL_0, fn_get_dot) \
    VEL_BUILTIN(84, get_dot3d, VEL_FAIL_0, fn_get_dot3d) \
    VEL_BUILTIN(85, line, VEL_FAIL_NONE, fn_line) \
    VEL_BUILTIN(86, line3d, VEL_FAIL_NONE, fn_line3d) \
    VEL_BUILTIN(87, box, VEL_FAIL_NONE, fn_box) \
    VEL_BUILTIN(88, fbox, VEL_FAIL_NONE, fn_fbox) \
    VEL_BUILTIN(89, velm, VEL_FAIL_NONE, fn_velm) \
    VEL_BUILTIN(90, triangles3d, VEL_FAIL_NONE, fn_triangles3d) \
    VEL_BUILTIN(91, sort_triangles3d, VEL_FAIL_NONE, fn_sort_triangles3d) \
    /* Key colours, alpha, text and fonts. */ \
    VEL_BUILTIN(92, set_key_color, VEL_FAIL_NONE, fn_set_key_color) \
    VEL_BUILTIN(93, get_key_color, VEL_FAIL_0, fn_get_key_color) \
    VEL_BUILTIN(94, set_alpha, VEL_FAIL_NONE, fn_set_alpha) \
    VEL_BUILTIN(95, get_alpha, VEL_FAIL_0, fn_get_alpha) \
    VEL_BUILTIN(96, print, VEL_FAIL_NONE, fn_print) \
    VEL_BUILTIN(97, get_text_xsize, VEL_FAIL_0, fn_get_text_size) \
    VEL_BUILTIN(98, get_text_ysize, VEL_FAIL_0, fn_get_text_size) \
    VEL_BUILTIN(99, set_font, VEL_FAIL_1, fn_set_font) \
    VEL_BUILTIN(100, get_font, VEL_FAIL_NEG1, fn_get_font) \
    /* Image effects. */ \
    VEL_BUILTIN(101, effector, VEL_FAIL_NONE, fn_effector) \
    VEL_BUILTIN(102, color_gradient, VEL_FAIL_NONE, fn_color_gradient) \
    VEL_BUILTIN(103, split_rgb, VEL_FAIL_NEG1, fn_split_channels) \
    VEL_BUILTIN(104, split_ycbcr, VEL_FAIL_NEG1, fn_split_channels) \
    /* OpenGL. */ \
    VEL_BUILTIN(105, set_gl_callback, VEL_FAIL_NEG1, fn_set_gl_callback) \
    VEL_BUILTIN(106, remove_gl_data, VEL_FAIL_NONE, fn_remove_gl_data) \
    VEL_BUILTIN(107, gl_draw_arrays, VEL_FAIL_NONE, fn_gl_draw_arrays) \
    VEL_BUILTIN(108, gl_blend_func, VEL_FAIL_NONE, fn_gl_blend_func) \
    VEL_BUILTIN(109, gl_bind_framebuffer, VEL_FAIL_NONE, fn_gl_bind_framebuffer) \
    /* Animation. */ \
    VEL_BUILTIN(110, unpack_frame, VEL_FAIL_NEG1, fn_unpack_frame) \
    VEL_BUILTIN(111, pack_frame, VEL_FAIL_NEG1, fn_pack_frame) \
    VEL_BUILTIN(112, create_anim, VEL_FAIL_NEG1, fn_create_anim) \
    VEL_BUILTIN(113, remove_anim, VEL_FAIL_NEG1, fn_remove_anim) \
    VEL_BUILTIN(114, clone_frame, VEL_FAIL_NEG1, fn_clone_frame) \
    VEL_BUILTIN(115, remove_frame, VEL_FAIL_NEG1, fn_remove_frame) \
    VEL_BUILTIN(116, play, VEL_FAIL_NONE, fn_play) \
    VEL_BUILTIN(117, stop, VEL_FAIL_NONE, fn_stop) \
    /* Video capture. */ \
    VEL_BUILTIN(118, video_open, VEL_FAIL_NEG1, fn_video_open) \
    VEL_BUILTIN(119, video_close, VEL_FAIL_NEG1, fn_video_close) \
    VEL_BUILTIN(120, video_start, VEL_FAIL_NEG1, fn_video_start) \
    VEL_BUILTIN(121, video_stop, VEL_FAIL_NEG1, fn_video_stop) \
    VEL_BUILTIN(122, video_set_props, VEL_FAIL_NEG1, fn_video_set_props) \
    VEL_BUILTIN(123, video_get_props, VEL_FAIL_NEG1, fn_video_get_props) \
    VEL_BUILTIN(124, video_capture_frame, VEL_FAIL_NEG1, fn_video_capture_frame) \
    /* Transformations. */ \
    VEL_BUILTIN(125, t_reset, VEL_FAIL_NONE, fn_t_reset) \
    VEL_BUILTIN(126, t_rotate, VEL_FAIL_NONE, fn_t_rotate) \
    VEL_BUILTIN(127, t_translate, VEL_FAIL_NONE, fn_t_translate) \
    VEL_BUILTIN(128, t_scale, VEL_FAIL_NONE, fn_t_scale) \
    VEL_BUILTIN(129, t_push_matrix, VEL_FAIL_NONE, fn_t_push_matrix) \
    VEL_BUILTIN(130, t_pop_matrix, VEL_FAIL_NONE, fn_t_pop_matrix) \
    VEL_BUILTIN(131, t_get_matrix, VEL_FAIL_NONE, fn_t_get_matrix) \
    VEL_BUILTIN(132, t_set_matrix, VEL_FAIL_NONE, fn_t_set_matrix) \
    VEL_BUILTIN(133, t_mul_matrix, VEL_FAIL_NONE, fn_t_mul_matrix) \
    VEL_BUILTIN(134, t_point, VEL_FAIL_NONE, fn_t_point) \
    /* Audio and MIDI. */ \
    VEL_BUILTIN(135, set_audio_callback, VEL_FAIL_NEG1, fn_set_audio_callback) \
    VEL_BUILTIN(136, enable_audio_input, VEL_FAIL_NONE, fn_enable_audio_input) \
    VEL_BUILTIN(137, get_note_freq, VEL_FAIL_0, fn_get_note_freq) \
    VEL_BUILTIN(138, midi_open_client, VEL_FAIL_NEG1, fn_midi_open_client) \
    VEL_BUILTIN(139, midi_close_client, VEL_FAIL_NEG1, fn_midi_close_client) \
    VEL_BUILTIN(140, midi_get_device, VEL_FAIL_NEG1, fn_midi_get_device) \
    VEL_BUILTIN(141, midi_open_port, VEL_FAIL_NEG1, fn_midi_open_port) \
    VEL_BUILTIN(142, midi_reopen_port, VEL_FAIL_NEG1, fn_midi_reopen_port) \
    VEL_BUILTIN(143, midi_close_port, VEL_FAIL_NEG1, fn_midi_close_port) \
    VEL_BUILTIN(144, midi_get_event, VEL_FAIL_0, fn_midi_get_event) \
    VEL_BUILTIN(145, midi_get_event_time, VEL_FAIL_NEG1, fn_midi_get_event_time) \
    VEL_BUILTIN(146, midi_next_event, VEL_FAIL_NEG1, fn_midi_next_event) \
    VEL_BUILTIN(147, midi_send_event, VEL_FAIL_NEG1, fn_midi_send_event) \
    /* Time, events, threads and mutexes. */ \
    VEL_BUILTIN(148, start_timer, VEL_FAIL_NONE, fn_start_timer) \
    VEL_BUILTIN(149, get_timer, VEL_FAIL_NONE, fn_get_timer) \
    VEL_BUILTIN(150, get_year, VEL_FAIL_0, fn_get_year) \
    VEL_BUILTIN(151, get_month, VEL_FAIL_0, fn_get_month) \
    VEL_BUILTIN(152, get_day, VEL_FAIL_0, fn_get_day) \
    VEL_BUILTIN(153, get_hours, VEL_FAIL_0, fn_get_hours) \
    VEL_BUILTIN(154, get_minutes, VEL_FAIL_0, fn_get_minutes) \
    VEL_BUILTIN(155, get_seconds, VEL_FAIL_0, fn_get_seconds) \
    VEL_BUILTIN(156, get_ticks, VEL_FAIL_0, fn_get_ticks) \
    VEL_BUILTIN(157, get_tps, VEL_FAIL_0, fn_get_tps) \
    VEL_BUILTIN(158, sleep, VEL_FAIL_NONE, fn_sleep) \
    VEL_BUILTIN(159, get_event, VEL_FAIL_0, fn_get_event) \
    VEL_BUILTIN(160, set_quit_action, VEL_FAIL_NONE, fn_set_quit_action) \
    VEL_BUILTIN(161, thread_create, VEL_FAIL_NEG1, fn_thread_create) \
    VEL_BUILTIN(162, thread_destroy, VEL_FAIL_NEG1, fn_thread_destroy) \
    VEL_BUILTIN(163, mutex_create, VEL_FAIL_NEG1, fn_mutex_create) \
    VEL_BUILTIN(164, mutex_destroy, VEL_FAIL_NEG1, fn_mutex_destroy) \
    VEL_BUILTIN(165, mutex_lock, VEL_FAIL_NEG1, fn_mutex_lock) \
    VEL_BUILTIN(166, mutex_trylock, VEL_FAIL_NEG1, fn_mutex_trylock) \
    VEL_BUILTIN(167, mutex_unlock, VEL_FAIL_NEG1, fn_mutex_unlock) \
    /* Math. */ \
    VEL_BUILTIN(168, acos, VEL_FAIL_NONE, fn_acos) \
    VEL_BUILTIN(169, acosh, VEL_FAIL_NONE, fn_acosh) \
    VEL_BUILTIN(170, asin, VEL_FAIL_NONE, fn_asin) \
    VEL_BUILTIN(171, asinh, VEL_FAIL_NONE, fn_asinh) \
    VEL_BUILTIN(172, atan, VEL_FAIL_NONE, fn_atan) \
    VEL_BUILTIN(173, atanh, VEL_FAIL_NONE, fn_atanh) \
    VEL_BUILTIN(174, ceil, VEL_FAIL_NONE, fn_ceil) \
    VEL_BUILTIN(175, cos, VEL_FAIL_NONE, fn_cos) \
    VEL_BUILTIN(176, cosh, VEL_FAIL_NONE, fn_cosh) \
    VEL_BUILTIN(177, exp, VEL_FAIL_NONE, fn_exp) \
    VEL_BUILTIN(178, exp2, VEL_FAIL_NONE, fn_exp2) \
    VEL_BUILTIN(179, expm1, VEL_FAIL_NONE, fn_expm1) \
    VEL_BUILTIN(180, abs, VEL_FAIL_NONE, fn_abs) \
    VEL_BUILTIN(181, floor, VEL_FAIL_NONE, fn_floor) \
    VEL_BUILTIN(182, mod, VEL_FAIL_NONE, fn_mod) \
    VEL_BUILTIN(183, log, VEL_FAIL_NONE, fn_log) \
    VEL_BUILTIN(184, log2, VEL_FAIL_NONE, fn_log2) \
    VEL_BUILTIN(185, log10, VEL_FAIL_NONE, fn_log10) \
    VEL_BUILTIN(186, pow, VEL_FAIL_NONE, fn_pow) \
    VEL_BUILTIN(187, sin, VEL_FAIL_NONE, fn_sin) \
    VEL_BUILTIN(188, sinh, VEL_FAIL_NONE, fn_sinh) \
    VEL_BUILTIN(189, sqrt, VEL_FAIL_NONE, fn_sqrt) \
    VEL_BUILTIN(190, tan, VEL_FAIL_NONE, fn_tan) \
    VEL_BUILTIN(191, tanh, VEL_FAIL_NONE, fn_tanh) \
    VEL_BUILTIN(192, rand, VEL_FAIL_0, fn_rand) \
    VEL_BUILTIN(193, rand_seed, VEL_FAIL_NONE, fn_rand_seed) \
    /* Data processing. */ \
    VEL_BUILTIN(194, op_cn, VEL_FAIL_NEG1, fn_op_cn) \
    VEL_BUILTIN(195, op_cc, VEL_FAIL_NEG1, fn_op_cc) \
    VEL_BUILTIN(196, op_ccn, VEL_FAIL_NEG1, fn_op_ccn) \
    VEL_BUILTIN(197, generator, VEL_FAIL_NEG1, fn_generator) \
    VEL_BUILTIN(198, wavetable_generator, VEL_FAIL_NEG1, fn_wavetable_generator) \
    VEL_BUILTIN(199, sampler, VEL_FAIL_1, fn_sampler) /* the sampler reports failure as 1 */ \
    VEL_BUILTIN(200, envelope2p, VEL_FAIL_NEG1, fn_envelope2p) \
    VEL_BUILTIN(201, gradient, VEL_FAIL_NEG1, fn_gradient) \
    VEL_BUILTIN(202, fft, VEL_FAIL_NONE, fn_fft) \
    VEL_BUILTIN(203, new_filter, VEL_FAIL_NEG1, fn_new_filter) \
    VEL_BUILTIN(204, remove_filter, VEL_FAIL_NONE, fn_remove_filter) \
    VEL_BUILTIN(205, init_filter, VEL_FAIL_NEG1, fn_init_filter) \
    VEL_BUILTIN(206, reset_filter, VEL_FAIL_NONE, fn_reset_filter) \
    VEL_BUILTIN(207, apply_filter, VEL_FAIL_NEG1, fn_apply_filter) \
    VEL_BUILTIN(208, replace_values, VEL_FAIL_NEG1, fn_replace_values) \
    VEL_BUILTIN(209, copy_and_resize, VEL_FAIL_NEG1, fn_copy_and_resize) \
    /* System. */ \
    VEL_BUILTIN(210, file_dialog, VEL_FAIL_NEG1, fn_file_dialog) \
    VEL_BUILTIN(211, prefs_dialog, VEL_FAIL_0, fn_prefs_dialog) \
    VEL_BUILTIN(212, open_url, VEL_FAIL_NONE, fn_open_url) \
    VEL_BUILTIN(213, dlopen, VEL_FAIL_NEG1, fn_dlopen) \
    VEL_BUILTIN(214, dlclose, VEL_FAIL_NONE, fn_dlclose) \
    VEL_BUILTIN(215, dlsym, VEL_FAIL_NEG1, fn_dlsym) \
    VEL_BUILTIN(216, dlcall, VEL_FAIL_NONE, fn_dlcall) \
    VEL_BUILTIN(217, system, VEL_FAIL_NEG1, fn_system) \
    VEL_BUILTIN(218, argc, VEL_FAIL_0, fn_argc) \
    VEL_BUILTIN(219, argv, VEL_FAIL_NEG1, fn_argv) \
    VEL_BUILTIN(220, exit, VEL_FAIL_NONE, fn_exit) \
    VEL_BUILTIN(221, system_copy, VEL_FAIL_NONE, fn_open_url) \
    VEL_BUILTIN(222, system_paste, VEL_FAIL_NEG1, fn_system_paste) \
    VEL_BUILTIN(223, send_file_to_email, VEL_FAIL_NEG1, fn_send_file_to_email) \
    VEL_BUILTIN(224, send_file_to_gallery, VEL_FAIL_NEG1, fn_send_file_to_email) \
    VEL_BUILTIN(225, open_webserver, VEL_FAIL_NONE, fn_open_webserver) \
    /* Audio play status and events. */ \
    VEL_BUILTIN(226, set_audio_play_status, VEL_FAIL_NONE, fn_set_audio_play_status) \
    VEL_BUILTIN(227, get_audio_event, VEL_FAIL_0, fn_get_audio_event)

// Second names of two built-ins, registered beside their first names. The
// compiler gives both names the same number.
#define VEL_BUILTIN_ALIAS_LIST(VEL_BUILTIN_ALIAS) \
    VEL_BUILTIN_ALIAS(23, num2str) \
    VEL_BUILTIN_ALIAS(24, str2num)
