// The tests' VM with the file layer started, and helpers to make, read and
// inspect containers and files and to run the reference tools.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "engine/base/fs.h"
#include "engine/base/mem.h"
#include "lang/vm/vm.h"
#include "lang/vm/vm_anim.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_gfx.h"
#include "lang/vm/vm_log.h"
#include "media/media.h"
#include "tests/support/test_support.h"

// The file layer starts before the VM and stops after it, because the VM's loads and saves go
// through that layer.
class MediaTest : public file_layer_test {
  protected:
    vel_vm *vm = nullptr;
    test_dir dir;

    void SetUp() override
    {
        file_layer_test::SetUp();
        vm = new vel_vm();
        ASSERT_EQ(vel_vm_init(vm), 0);
        vel_vm_set_screen(-1, vm);
    }
    void TearDown() override
    {
        // An EXPECT, so that after a failed deinit the VM is still deleted and the file layer
        // still shut down.
        EXPECT_EQ(vel_vm_deinit(vm), 0);
        delete vm;
        file_layer_test::TearDown();
    }

    std::string path(const std::string &name) const { return dir.file(name); }

    vel_vm_container *get(int32_t n) { return vel_vm_get_container(n, vm); }

    // A container of the given type filled from values (as its own type).
    template <typename T>
    int32_t make(int32_t x, int32_t y, int32_t type, const std::vector<T> &values)
    {
        // values must fill the container exactly: 10 x 3 elements of VEL_INT16 take 30 values, 60
        // bytes.
        const int32_t n = vel_vm_new_container(-1, x, y, type, nullptr, vm);
        EXPECT_GE(n, 0);
        if (n < 0) return n;
        // Compared in bytes, because the element size comes from type while T only describes the
        // vector.
        EXPECT_EQ(values.size() * sizeof(T),
                  (size_t)get(n)->size * (size_t)vel_vm_element_size(get(n)->type));
        std::memcpy(get(n)->data, values.data(), values.size() * sizeof(T));
        return n;
    }

    // Copies the data out as T whatever the container's type is: four 32-bit elements give 4
    // values as uint32_t, or 16 as uint8_t. The copy stays valid after the container is removed.
    template <typename T> std::vector<T> values(int32_t n)
    {
        const vel_vm_container *c = get(n);
        const T *p = static_cast<const T *>(c->data);
        return std::vector<T>(p, p + (size_t)c->size * vel_vm_element_size(c->type) / sizeof(T));
    }

    void set_prop(int32_t n, const char *name, int32_t value)
    {
        vel_vm_value v;
        v.raw = 0;
        v.i = value;
        vel_vm_set_container_property(n, name, -1, VEL_TYPE_INT, v, vm);
    }
    void set_fprop(int32_t n, const char *name, float value)
    {
        vel_vm_value v;
        v.raw = 0;
        v.f = value;
        vel_vm_set_container_property(n, name, -1, VEL_TYPE_FLOAT, v, vm);
    }
    // Looks for the entry itself, so a property whose value is 0 still counts as present.
    bool has_prop(int32_t n, const char *name)
    {
        return vel_vm_get_container_property(n, name, -1, vm) != nullptr;
    }
    int32_t prop(int32_t n, const char *name)
    {
        return vel_vm_get_container_int_property(n, name, -1, vm);
    }

    // The handle 0 means none, so the file is found by name.
    int32_t load(const std::string &file, uint32_t options = 0)
    {
        return vel_vm_load(file.c_str(), 0, options, vm);
    }
    // Each call overwrites the same file, whose name says nothing about the format; the bytes have
    // to decide it.
    int32_t load_bytes(const std::string &bytes, uint32_t options = 0)
    {
        const std::string p = path("bytes.bin");
        test_write_file(p, bytes);
        return load(p, options);
    }
    int32_t save(int32_t n, const std::string &file, int32_t format, uint32_t options = 0)
    {
        return vel_vm_save(n, file.c_str(), 0, format, options, vm);
    }

    // The text is a block owned by the caller, so it is copied before it is freed. A null result
    // reads as an empty log.
    std::string log_text()
    {
        char *t = vel_vm_get_log_text(vm);
        std::string s = t ? t : "";
        bmem_free(t);
        return s;
    }
};

// Runs a shell command; true when it exited with 0.
inline bool test_run(const std::string &cmd)
{
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// The shell only looks the tool up; the tool itself is not run.
inline bool test_have(const char *tool)
{
    return test_run(std::string("command -v ") + tool);
}

// Lowest byte first, as in RIFF sizes: 4 gives 04 00 00 00.
inline std::string le32s(uint32_t v)
{
    std::string s(4, 0);
    for (int k = 0; k < 4; k++)
        s[k] = (char)(v >> (8 * k));
    return s;
}

// Uses the low 16 bits of v; higher bits are dropped.
inline std::string le16s(uint32_t v)
{
    return std::string{(char)(v & 0xFF), (char)((v >> 8) & 0xFF)};
}

inline std::string be32s(uint32_t v)
{
    // A list of characters keeps zero bytes, so the length is four for small values too: 100000
    // gives 00 01 86 A0.
    return std::string{(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
}

inline std::string be16s(uint32_t v)
{
    return std::string{(char)(v >> 8), (char)v};
}
