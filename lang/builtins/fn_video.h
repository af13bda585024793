// Video capture built-ins: a video object is an INT8 container of 240 bytes
// holding a vel_vm_video record, marked as a native record of the video
// kind while its device is open. Between video_start and video_stop the
// capture thread runs the program's callback on VM thread slot 13 for each
// frame, and only that run can copy the frame with video_capture_frame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/video/video.h"
#include "lang/vm/vm.h"

enum { VEL_VIDEO_CONTAINER_SIZE = 240 };

struct vel_vm_video {
    bvideo dev; // first: the record's address is the capture record's
    int32_t container;
    int32_t callback; // code word index, -1 for none
    vel_vm *vm;
    vel_vm_value user;
    uint8_t user_type;
    volatile uint8_t in_callback;
};
static_assert(sizeof(vel_vm_video) <= VEL_VIDEO_CONTAINER_SIZE,
              "the video record must fit its container");

// 118 video_open(name, flags, callback = -1, user value = 0): the video
// container, or -1.
void fn_video_open(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 119 video_close(video): the status of the closing, -1 for no open video.
void fn_video_close(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 120 video_start(video), 121 video_stop(video): 0, or -1.
void fn_video_start(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_video_stop(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 122 video_set_props(video, pairs), 123 video_get_props(video, pairs):
// pairs of id and value; 0, or -1.
void fn_video_set_props(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th,
                        vel_vm *vm);
void fn_video_get_props(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th,
                        vel_vm *vm);
// 124 video_capture_frame(video, destination, format = 0 colour, 1 grey):
// 0, or -1.
void fn_video_capture_frame(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th,
                            vel_vm *vm);

// The capture record's frame callback: runs the program's callback on slot 13.
void video_capture_callback(bvideo *v);
