// sound_alsa_api: the libasound functions of the ALSA sound driver, the
// audio input, the device lists and the ALSA sequencer, loaded at run time.
//
// libasound is not linked: loading it costs every start of every process,
// also of programs that never play a sound. It is loaded the first time any
// of its functions is called, and stays loaded. Each entry of the table
// forwards to the library's function; when the library cannot be loaded
// (logged once) the entry returns the failure value of its kind at once:
// -ENOENT for a status, null for a pointer, 0 for a size, and a fixed text
// from snd_strerror. Call sites name the functions through the table:
// alsa_api.snd_pcm_open(&pcm, name, SND_PCM_STREAM_PLAYBACK, 0).
#pragma once

#include <alsa/asoundlib.h>

// Every libasound function the engine calls. Adding a call to a new
// function means adding its name here.
#define SOUND_ALSA_FUNCTIONS(X)\
    X(snd_card_next)                                                                               \
    X(snd_ctl_card_info)                                                                           \
    X(snd_ctl_card_info_free)                                                                      \
    X(snd_ctl_card_info_get_name)                                                                  \
    X(snd_ctl_card_info_malloc)                                                                    \
    X(snd_ctl_close)                                                                               \
    X(snd_ctl_open)                                                                                \
    X(snd_ctl_pcm_info)                                                                            \
    X(snd_ctl_pcm_next_device)                                                                     \
    X(snd_midi_event_decode)                                                                       \
    X(snd_midi_event_encode)                                                                       \
    X(snd_midi_event_free)                                                                         \
    X(snd_midi_event_new)                                                                          \
    X(snd_midi_event_no_status)                                                                    \
    X(snd_pcm_close)                                                                               \
    X(snd_pcm_hw_params)                                                                           \
    X(snd_pcm_hw_params_any)                                                                       \
    X(snd_pcm_hw_params_free)                                                                      \
    X(snd_pcm_hw_params_get_buffer_size)                                                           \
    X(snd_pcm_hw_params_get_period_size)                                                           \
    X(snd_pcm_hw_params_get_periods)                                                               \
    X(snd_pcm_hw_params_get_rate)                                                                  \
    X(snd_pcm_hw_params_malloc)                                                                    \
    X(snd_pcm_hw_params_set_access)                                                                \
    X(snd_pcm_hw_params_set_buffer_size_near)                                                      \
    X(snd_pcm_hw_params_set_channels)                                                              \
    X(snd_pcm_hw_params_set_format)                                                                \
    X(snd_pcm_hw_params_set_rate_near)                                                             \
    X(snd_pcm_info_free)                                                                           \
    X(snd_pcm_info_get_name)                                                                       \
    X(snd_pcm_info_malloc)                                                                         \
    X(snd_pcm_info_set_device)                                                                     \
    X(snd_pcm_info_set_stream)                                                                     \
    X(snd_pcm_info_set_subdevice)                                                                  \
    X(snd_pcm_open)                                                                                \
    X(snd_pcm_prepare)                                                                             \
    X(snd_pcm_readi)                                                                               \
    X(snd_pcm_resume)                                                                              \
    X(snd_pcm_sw_params_current)                                                                   \
    X(snd_pcm_sw_params_free)                                                                      \
    X(snd_pcm_sw_params_get_avail_min)                                                             \
    X(snd_pcm_sw_params_get_start_threshold)                                                       \
    X(snd_pcm_sw_params_get_stop_threshold)                                                        \
    X(snd_pcm_sw_params_malloc)                                                                    \
    X(snd_pcm_writei)                                                                              \
    X(snd_seq_alloc_named_queue)                                                                   \
    X(snd_seq_client_id)                                                                           \
    X(snd_seq_client_info_get_client)                                                              \
    X(snd_seq_client_info_set_client)                                                              \
    X(snd_seq_client_info_sizeof)                                                                  \
    X(snd_seq_close)                                                                               \
    X(snd_seq_create_simple_port)                                                                  \
    X(snd_seq_delete_simple_port)                                                                  \
    X(snd_seq_drain_output)                                                                        \
    X(snd_seq_event_input)                                                                         \
    X(snd_seq_event_output)                                                                        \
    X(snd_seq_free_queue)                                                                          \
    X(snd_seq_open)                                                                                \
    X(snd_seq_poll_descriptors)                                                                    \
    X(snd_seq_poll_descriptors_count)                                                              \
    X(snd_seq_port_info_get_capability)                                                            \
    X(snd_seq_port_info_get_name)                                                                  \
    X(snd_seq_port_info_get_port)                                                                  \
    X(snd_seq_port_info_set_client)                                                                \
    X(snd_seq_port_info_set_port)                                                                  \
    X(snd_seq_port_info_sizeof)                                                                    \
    X(snd_seq_port_subscribe_set_dest)                                                             \
    X(snd_seq_port_subscribe_set_queue)                                                            \
    X(snd_seq_port_subscribe_set_sender)                                                           \
    X(snd_seq_port_subscribe_set_time_real)                                                        \
    X(snd_seq_port_subscribe_set_time_update)                                                      \
    X(snd_seq_port_subscribe_sizeof)                                                               \
    X(snd_seq_query_next_client)                                                                   \
    X(snd_seq_query_next_port)                                                                     \
    X(snd_seq_set_client_name)                                                                     \
    X(snd_seq_control_queue)                                                                       \
    X(snd_seq_subscribe_port)                                                                      \
    X(snd_seq_sync_output_queue)                                                                   \
    X(snd_strerror)

// One pointer per function, of the type libasound's headers declare.
struct sound_alsa_functions {
// The leading :: makes decltype look up libasound's own declaration and not the field of the same
// name being declared. Taking the type from there means that a call through the table is checked
// against the same parameters and result as a direct call, and that no signature has to be
// repeated here. A name that the installed ALSA headers do not declare fails to compile at this
// point.
#define SOUND_ALSA_FIELD(name) decltype(&::name) name;
    // The fields stand in the order of the list. The initializer of alsa_api expands the same list
    // and fills the fields by position, so both must keep using this one list. Each name gives a
    // field here, a symbol lookup in load() and a forwarding entry in alsa_api. The lookup is all
    // or nothing: if the installed library lacks a single listed function, load() fails and every
    // entry returns its failure value, so a name that only newer libraries have would turn ALSA
    // off on older systems.
    SOUND_ALSA_FUNCTIONS(SOUND_ALSA_FIELD)
#undef SOUND_ALSA_FIELD
};

// Holds the forwarders, not the library's own pointers, so no entry is ever null and callers need
// no check before a call. The first call through any entry loads the library; the result is kept
// for the life of the process, so a failed load is not tried again. Without the library the ALSA
// driver fails in its ordinary way: snd_card_next returns -ENOENT, which ends the device search
// with a count of 0, and snd_pcm_open fails for each candidate, so that opening returns 1.
extern const sound_alsa_functions alsa_api;

// Loads libasound now if it is not loaded yet: true when it is there.
bool sound_alsa_available();
