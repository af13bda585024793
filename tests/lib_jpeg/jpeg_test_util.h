// Helpers of the JPEG tests: synthetic pictures, PNM files, running the
// reference tools, decoding with our decoder and comparing pictures.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

#include "engine/base/fs.h"
#include "lib_jpeg/decoder/jpeg_decoder.h"

struct test_image {
    int32_t width = 0;
    int32_t height = 0;
    int32_t comps = 0; // 1 grey, 3 RGB
    std::vector<uint8_t> pixels;
};

// A picture with smooth gradients and some detail, like a photograph more
// than like noise: the reference decoders then differ only where their
// upsampling filters do.
inline test_image test_picture(int32_t w, int32_t h, int32_t comps, uint32_t seed = 1)
{
    test_image img;
    img.width = w;
    img.height = h;
    img.comps = comps;
    img.pixels.resize((size_t)w * h * comps);
    for (int32_t y = 0; y < h; y++)
        for (int32_t x = 0; x < w; x++) {
            seed = seed * 1103515245u + 12345u;
            const int32_t noise = (int32_t)((seed >> 16) & 7) - 4;
            const double fx = (double)x / (w > 1 ? w - 1 : 1), fy = (double)y / (h > 1 ? h - 1 : 1);
            // The noise is the same in every channel, so it is luminance
            // detail; chroma stays smooth, as in most photographs.
            int32_t v[3] = {
                (int32_t)(40 + 170 * fx + 20 * std::sin(y * 0.06) + noise),
                (int32_t)(200 - 150 * fy + 25 * std::cos(x * 0.05 + y * 0.03) + noise),
                (int32_t)(90 + 80 * fx * fy + 30 * std::sin((x + 2 * y) * 0.03) + noise),
            };
            uint8_t *p = &img.pixels[((size_t)y * w + x) * comps];
            for (int32_t c = 0; c < comps; c++)
                p[c] = (uint8_t)(v[c] < 0 ? 0 : v[c] > 255 ? 255 : v[c]);
        }
    return img;
}

inline bool test_write_pnm(const std::string &path, const test_image &img)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::fprintf(f, "P%d\n%d %d\n255\n", img.comps == 1 ? 5 : 6, img.width, img.height);
    std::fwrite(img.pixels.data(), 1, img.pixels.size(), f);
    std::fclose(f);
    return true;
}

inline bool test_read_pnm(const std::string &path, test_image *img)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    int kind = 0, maxval = 0;
    if (std::fscanf(f, "P%d %d %d %d", &kind, &img->width, &img->height, &maxval) != 4 ||
        (kind != 5 && kind != 6) || maxval != 255) {
        std::fclose(f);
        return false;
    }
    std::fgetc(f);
    img->comps = kind == 5 ? 1 : 3;
    img->pixels.resize((size_t)img->width * img->height * img->comps);
    const size_t n = std::fread(img->pixels.data(), 1, img->pixels.size(), f);
    std::fclose(f);
    return n == img->pixels.size();
}

// Runs a shell command; true when it exits with status 0.
inline bool test_run(const std::string &cmd)
{
    return std::system(cmd.c_str()) == 0;
}

// Decodes a file with our decoder into grey or RGB pixels. Returns the
// decoder's status, or 1 when a line call failed with status 0.
inline int32_t test_decode(const std::string &path, test_image *img)
{
    const bfs_handle f = bfs_open(path.c_str(), "rb");
    jpeg_decoder *d = new jpeg_decoder;
    jd_init(f, d);
    int32_t status = d->m_status;
    if (status == 0 && jd_begin_decoding(d) != 0) status = d->m_status;
    if (status == 0) {
        img->width = d->m_width;
        img->height = d->m_height;
        img->comps = d->m_frame_comps;
        img->pixels.clear();
        for (int32_t y = 0; y < d->m_height; y++) {
            const void *line = nullptr;
            uint32_t bytes = 0;
            if (jd_decode(&line, &bytes, d) != 0) {
                status = d->m_status ? d->m_status : 1;
                break;
            }
            const uint8_t *p = static_cast<const uint8_t *>(line);
            for (int32_t x = 0; x < d->m_width; x++) {
                if (img->comps == 1) {
                    img->pixels.push_back(p[x]);
                } else {
                    img->pixels.insert(img->pixels.end(), p + 4 * x, p + 4 * x + 3);
                }
            }
        }
    }
    jd_deinit(d);
    delete d;
    if (f) bfs_close(f);
    return status;
}

inline int32_t test_max_diff(const test_image &a, const test_image &b)
{
    if (a.pixels.size() != b.pixels.size()) return 256;
    int32_t m = 0;
    for (size_t i = 0; i < a.pixels.size(); i++) {
        const int32_t e = std::abs((int32_t)a.pixels[i] - (int32_t)b.pixels[i]);
        if (e > m) m = e;
    }
    return m;
}

inline double test_psnr(const test_image &a, const test_image &b)
{
    if (a.pixels.size() != b.pixels.size() || a.pixels.empty()) return -1;
    double sum = 0;
    for (size_t i = 0; i < a.pixels.size(); i++) {
        const double e = (double)a.pixels[i] - b.pixels[i];
        sum += e * e;
    }
    if (sum == 0) return 999;
    return 10 * std::log10(255.0 * 255.0 * a.pixels.size() / sum);
}

// A JPEG file cut into its segments up to the first scan header (marker
// and payload after the length field) and the rest of the file from the
// entropy-coded data on, so that tests can change one segment and put the
// file together again.
struct test_jpeg_parts {
    std::vector<std::pair<uint8_t, std::string>> segments; // SOI not included
    std::string rest;
};

inline bool test_split_jpeg(const std::string &bytes, test_jpeg_parts *parts)
{
    parts->segments.clear();
    if (bytes.size() < 4 || (uint8_t)bytes[0] != 0xFF || (uint8_t)bytes[1] != 0xD8) return false;
    size_t at = 2;
    while (at + 4 <= bytes.size()) {
        if ((uint8_t)bytes[at] != 0xFF) return false;
        const uint8_t m = (uint8_t)bytes[at + 1];
        const size_t len = (size_t)(uint8_t)bytes[at + 2] << 8 | (uint8_t)bytes[at + 3];
        if (len < 2 || at + 2 + len > bytes.size()) return false;
        parts->segments.push_back({m, bytes.substr(at + 4, len - 2)});
        at += 2 + len;
        if (m == 0xDA) {
            parts->rest = bytes.substr(at);
            return true;
        }
    }
    return false;
}

inline std::string test_segment(uint8_t marker, const std::string &payload)
{
    std::string s = {(char)0xFF, (char)marker, (char)((payload.size() + 2) >> 8),
                     (char)((payload.size() + 2) & 255)};
    return s + payload;
}

inline std::string test_join_jpeg(const test_jpeg_parts &parts)
{
    std::string s = {(char)0xFF, (char)0xD8};
    for (const auto &seg : parts.segments)
        s += test_segment(seg.first, seg.second);
    return s + parts.rest;
}

// The index of the first segment with this marker, or -1.
inline int test_find_segment(const test_jpeg_parts &parts, uint8_t marker)
{
    for (size_t i = 0; i < parts.segments.size(); i++)
        if (parts.segments[i].first == marker) return (int)i;
    return -1;
}

// Makes a JPEG with cjpeg from the test picture; the bytes, or "" on failure.
inline std::string test_cjpeg(const std::string &dir, int32_t w, int32_t h, int32_t comps,
                              const std::string &args)
{
    const std::string pnm = dir + "/cj_src.pnm", jpg = dir + "/cj_out.jpg";
    if (!test_write_pnm(pnm, test_picture(w, h, comps))) return "";
    if (!test_run("cjpeg " + args + " -outfile " + jpg + " " + pnm)) return "";
    return test_read_file(jpg);
}
