// Random mutations of real files: the decoder ends every one with its lines
// or an error code, never reading or writing out of bounds (the sanitizer
// build checks the bounds and the arithmetic).
#include <cstring>

#include "engine/base/fs.h"
#include "engine/base/mem.h"
#include "tests/lib_jpeg/jpeg_test_util.h"

namespace {

struct fuzz_base {
    const char *name;
    int32_t w, h, comps;
    const char *args;
};

const fuzz_base g_bases[] = {
    {"baseline_h2v2_restart", 40, 33, 3, "-sample 2x2 -restart 1B"},
    {"baseline_h1v2", 24, 40, 3, "-sample 1x2 -optimize"},
    {"baseline_grey", 30, 20, 1, "-quality 60"},
    {"progressive_h2v2", 41, 35, 3, "-progressive -sample 2x2"},
    {"progressive_h2v1_restart", 33, 17, 3, "-progressive -sample 2x1 -restart 1B"},
    {"progressive_grey", 27, 19, 1, "-progressive"},
};

uint32_t g_state;

uint32_t rnd(uint32_t n)
{
    g_state ^= g_state << 13;
    g_state ^= g_state >> 17;
    g_state ^= g_state << 5;
    return n ? g_state % n : 0;
}

std::string mutate(const std::string &src)
{
    std::string b = src;
    const uint32_t kind = rnd(6);
    const uint32_t edits = 1 + rnd(8);
    for (uint32_t i = 0; i < edits && !b.empty(); i++) {
        const size_t at = rnd((uint32_t)b.size());
        switch (kind) {
        case 0: // flip bits
            b[at] = (char)(b[at] ^ (1 << rnd(8)));
            break;
        case 1: // random byte
            b[at] = (char)rnd(256);
            break;
        case 2: // cut the file
            b.resize(at);
            break;
        case 3: // insert a marker prefix or a byte
            b.insert(at, 1, (char)(rnd(2) ? 0xFF : rnd(256)));
            break;
        case 4: // extreme values in a header
            b[at] = (char)(rnd(2) ? 0xFF : 0x00);
            break;
        default: // drop a byte
            b.erase(at, 1);
            break;
        }
    }
    return b;
}

bool known_status(int32_t s)
{
    return s == 0 || (s >= JD_ERR_DHT_COUNTS && s <= JD_ERR_TOO_LARGE);
}

class jpeg_fuzz : public file_layer_test, public ::testing::WithParamInterface<fuzz_base> {};

TEST_P(jpeg_fuzz, mutations_end_cleanly)
{
    const fuzz_base &c = GetParam();
    const std::string base = test_cjpeg(work.path, c.w, c.h, c.comps, c.args);
    ASSERT_FALSE(base.empty());
    g_state = 0x9E3779B9u ^ (uint32_t)std::strlen(c.name) * 2654435761u;
    int32_t decoded = 0, failed = 0;
    for (int iter = 0; iter < 3000; iter++) {
        const std::string b = mutate(base);
        void *block = bmem_new(b.size() + 1, "test");
        std::memcpy(block, b.data(), b.size());
        const bfs_handle f = bfs_open_in_memory(block, b.size());
        ASSERT_NE(f, 0);
        jpeg_decoder *d = new jpeg_decoder;
        jd_init(f, d);
        // A mutated frame size can ask for hundreds of megabytes of
        // coefficient storage; such frames are only parsed, to keep the run
        // short.
        const bool small = (int64_t)d->m_width * d->m_height <= (1 << 20);
        if (d->m_status == 0 && small && jd_begin_decoding(d) == 0) {
            const uint32_t want = (uint32_t)d->m_width * (d->m_frame_comps == 1 ? 1 : 4);
            int32_t lines = 0;
            const void *line;
            uint32_t n;
            while (jd_decode(&line, &n, d) == 0) {
                ASSERT_EQ(n, want);
                lines++;
            }
            if (d->m_status == 0) {
                EXPECT_EQ(lines, d->m_height);
            }
        }
        EXPECT_TRUE(known_status(d->m_status)) << d->m_status;
        if (d->m_status)
            failed++;
        else
            decoded++;
        jd_deinit(d);
        delete d;
        bfs_close(f);
        bmem_free(block);
    }
    // Both outcomes occur, so the mutations reach the decoding stages.
    EXPECT_GT(decoded, 0);
    EXPECT_GT(failed, 0);
}

INSTANTIATE_TEST_SUITE_P(bases, jpeg_fuzz, ::testing::ValuesIn(g_bases),
                         [](const ::testing::TestParamInfo<fuzz_base> &i) {
                             return std::string(i.param.name);
                         });

} // namespace
