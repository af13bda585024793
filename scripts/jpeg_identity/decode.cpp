// jpeg_identity decode: decodes JPEG files with the system's decoder and
// prints, per file, the result of jd_begin_decoding, the final status, the
// number of lines delivered and a hash of their bytes, so that two builds
// can be compared file by file. With -d it writes one file's pixels as PNM
// (grey or RGB), to time a whole decoding process against djpeg.
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/base/fs.h"
#include "engine/base/mem.h"
#include "lib_jpeg/decoder/jpeg_decoder.h"

namespace {

void decode(const char *path, FILE *list, FILE *pnm)
{
    const bfs_handle f = bfs_open(path, "rb");
    static jpeg_decoder d;
    jd_init(f, &d);
    int32_t status = d.m_status, begin = -2, lines = 0;
    uint64_t hash = 1469598103934665603ull;
    if (status == 0) {
        begin = jd_begin_decoding(&d);
        if (begin != 0) status = d.m_status;
    }
    std::vector<uint8_t> rgb;
    if (status == 0 && pnm) {
        std::fprintf(pnm, "P%d\n%d %d\n255\n", d.m_frame_comps == 1 ? 5 : 6, d.m_width,
                     d.m_height);
        // One spare byte: each pixel is stored as four bytes, the fourth
        // overwritten by the next pixel.
        rgb.resize((size_t)d.m_width * 3 + 1);
    }
    while (status == 0) {
        const void *line = nullptr;
        uint32_t bytes = 0;
        const int32_t r = jd_decode(&line, &bytes, &d);
        if (r != 0) {
            if (r < 0) status = d.m_status;
            break;
        }
        lines++;
        const uint8_t *p = static_cast<const uint8_t *>(line);
        for (uint32_t i = 0; list && i < bytes; i++)
            hash = (hash ^ p[i]) * 1099511628211ull;
        if (!pnm) continue;
        if (d.m_frame_comps == 1) {
            std::fwrite(p, 1, bytes, pnm);
            continue;
        }
        for (int32_t x = 0; x < d.m_width; x++)
            std::memcpy(&rgb[3 * (size_t)x], p + 4 * (size_t)x, 4);
        std::fwrite(rgb.data(), 1, (size_t)d.m_width * 3, pnm);
    }
    if (list)
        std::fprintf(list, "%s %d %d %d %016llx\n", path, begin, status, lines,
                     (unsigned long long)hash);
    jd_deinit(&d);
    if (f) bfs_close(f);
}

} // namespace

int main(int argc, char **argv)
{
    bmem_init();
    bfs_init();
    if (argc == 4 && !std::strcmp(argv[1], "-d")) {
        FILE *out = std::fopen(argv[3], "wb");
        if (!out) return 1;
        decode(argv[2], nullptr, out);
        std::fclose(out);
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: decode LIST | decode -d FILE OUT.pnm\n");
        return 2;
    }
    FILE *l = std::fopen(argv[1], "r");
    if (!l) return 1;
    char name[4096];
    while (std::fgets(name, sizeof name, l)) {
        name[std::strcspn(name, "\n")] = 0;
        if (*name) decode(name, stdout, nullptr);
    }
    std::fclose(l);
    return 0;
}
