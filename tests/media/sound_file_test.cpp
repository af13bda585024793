// WAVE and AIFF/AIFC: files made by sox and Python's sample sounds against
// sox's own decoding, crafted files for each rule of the readers, and the
// WAVE writer checked by sox.
#include <cmath>

#include "media/media_io.h"
#include "tests/media/media_fixture.h"

namespace {

// Builds sound files as byte strings, loads them through the media fixture and compares the
// resulting container's type, samples and properties. The chunk builders nest: a format chunk and
// a data chunk are joined as text, and the outer wrapper puts a size in front that counts the four
// bytes of the form name plus everything after it. A file the readers refuse still yields a
// container, of raw format, so a valid container number alone proves nothing and the tests check
// the format property or the samples too. The saving tests run the other way, from a container to
// a file whose header bytes are read at fixed offsets.
std::string wave(const std::string &fmt_and_rest)
{
    return "RIFF" + le32s((uint32_t)(fmt_and_rest.size() + 4)) + "WAVE" + fmt_and_rest;
}

// The block size is the bytes of one frame, one sample for each channel: 2 channels of 16 bits
// give 4, so 22050 Hz gives 88200 bytes per second. The division truncates, so the 12-bit mono
// case carries a block size of 1.
std::string fmt(int tag, int channels, int rate, int bits)
{
    const int block = channels * bits / 8;
    return "fmt " + le32s(16) + le16s(tag) + le16s(channels) + le32s(rate) + le32s(rate * block) +
           le16s(block) + le16s(bits);
}

std::string data_chunk(const std::string &bytes)
{
    // The size field counts the real bytes only. Chunks start at even offsets, so odd data gets a
    // zero byte that the size leaves out: 3 bytes of data take 4 after the 8-byte header.
    std::string s = "data" + le32s((uint32_t)bytes.size()) + bytes;
    if (bytes.size() & 1) s.push_back(0);
    return s;
}

// The 80-bit extended form of a rate.
std::string extended(double rate)
{
    int e = 0;
    const double m = std::frexp(rate, &e); // rate = m * 2^e, 0.5 <= m < 1
    // Scaling by 2^64 puts the leading one in the top bit, because this format stores that bit
    // explicitly. The value is then read as 1.x times a power of two, hence e - 1 in the exponent.
    // For 44100, e is 16, the exponent 16398 and the mantissa starts with the bytes AC 44. The
    // rate must be positive.
    const uint64_t mant = (uint64_t)std::ldexp(m, 64);
    const uint32_t exponent = (uint32_t)(e - 1 + 16383);
    std::string s = be16s(exponent);
    for (int k = 7; k >= 0; k--)
        s.push_back((char)(mant >> (8 * k)));
    return s;
}

std::string aiff(bool aifc, int channels, int bits, double rate, const std::string &samples,
                 const std::string &compression = "NONE")
{
    // The count is in frames, not samples: 4 bytes of 16-bit stereo make one frame. Bits must be
    // at least 8, or the division is by zero.
    std::string comm = be16s(channels) + be32s((uint32_t)(samples.size() / (bits / 8) / channels)) +
                       be16s(bits) + extended(rate);
    // AIFC appends the four-character compression code and a name with a length byte in front.
    // Length byte and "none" make 5 bytes, so a zero evens them out. The name stays "none"
    // whichever code is passed.
    if (aifc) comm += compression + std::string(1, 4) + "none" + std::string(1, 0);
    // The 8 added to the SSND size are its offset and block size fields, both zero here, so
    // samples start right after them. No pad byte follows, so callers pass an even number of
    // sample bytes.
    std::string body = std::string(aifc ? "AIFC" : "AIFF") + "COMM" + be32s((uint32_t)comm.size()) +
                       comm + "SSND" + be32s((uint32_t)samples.size() + 8) + be32s(0) + be32s(0) +
                       samples;
    return "FORM" + be32s((uint32_t)body.size()) + body;
}

using Sound = MediaTest;

TEST_F(Sound, StereoSixteenBitWave)
{
    std::string bytes;
    for (int k = 0; k < 2000; k++)
        bytes += le16s((uint32_t)(int16_t)(k * 13 - 9000));
    const int32_t n = load_bytes(wave(fmt(1, 2, 22050, 16) + data_chunk(bytes)));
    ASSERT_GE(n, 0);
    EXPECT_EQ(prop(n, "file_format"), FORMAT_WAVE);
    EXPECT_EQ(get(n)->type, VEL_INT16);
    // The width counts samples of both channels, interleaved: 2000 values are 1000 stereo frames.
    EXPECT_EQ(get(n)->xsize, 2000);
    EXPECT_EQ(prop(n, "channels"), 2);
    EXPECT_EQ(prop(n, "sample_rate"), 22050);
    EXPECT_EQ(values<int16_t>(n)[1999], (int16_t)(1999 * 13 - 9000));
}

TEST_F(Sound, SampleConversionsOfWave)
{
    // Eight bits are unsigned in the file.
    int32_t n = load_bytes(wave(fmt(1, 1, 8000, 8) + data_chunk(std::string("\x00\x80\xff", 3))));
    ASSERT_GE(n, 0);
    // Loading subtracts 128, so 0x00, 0x80 and 0xff become -128, 0 and 127. The three bytes also
    // make the data chunk odd.
    EXPECT_EQ(values<int8_t>(n), (std::vector<int8_t>{-128, 0, 127}));
    // Twenty-four bits, smallest and largest, least significant byte first.
    n = load_bytes(
        wave(fmt(1, 1, 8000, 24) + data_chunk(std::string("\x00\x00\x80\xff\xff\x7f", 6))));
    ASSERT_GE(n, 0);
    EXPECT_EQ(get(n)->type, VEL_FLOAT32);
    // The bytes 00 00 80 are 0x800000, which is -8388608 once sign-extended; dividing by 2^23
    // gives exactly -1. The largest value, 8388607, stays just below 1.
    EXPECT_EQ(values<float>(n), (std::vector<float>{-1.0f, 8388607.0f / 8388608.0f}));
    // IEEE floats unchanged; 32-bit integers scaled into the same range.
    float fl[2] = {0.25f, -3.5f};
    n = load_bytes(wave(fmt(3, 1, 8000, 32) + data_chunk(std::string((char *)fl, 8))));
    ASSERT_GE(n, 0);
    EXPECT_EQ(values<float>(n), (std::vector<float>{0.25f, -3.5f}));
    n = load_bytes(wave(fmt(1, 1, 8000, 32) + data_chunk(le32s(0x80000000u) + le32s(0x40000000u))));
    ASSERT_GE(n, 0);
    // The divisor is 2^31: 0x80000000 is the most negative integer and gives -1, 0x40000000 is
    // 2^30 and gives 0.5.
    EXPECT_EQ(values<float>(n), (std::vector<float>{-1.0f, 0.5f}));
}

TEST_F(Sound, WaveChunksAroundTheData)
{
    // An unknown chunk of odd size with its pad byte, a second data chunk
    // that does not count.
    const std::string file =
        wave(std::string("LIST") + le32s(3) + "abc" + std::string(1, 0) + fmt(1, 1, 8000, 16) +
             data_chunk(le16s(7) + le16s(8)) + data_chunk(le16s(99)));
    const int32_t n = load_bytes(file);
    ASSERT_GE(n, 0);
    EXPECT_EQ(values<int16_t>(n), (std::vector<int16_t>{7, 8}));
    // A file cut inside its data keeps the samples that are there.
    std::string cut = wave(fmt(1, 1, 8000, 16) + "data" + le32s(8) + le16s(1) + le16s(2));
    const int32_t m = load_bytes(cut + std::string(100, 0).substr(0, 0));
    ASSERT_GE(m, 0);
    EXPECT_EQ(prop(m, "file_format"), FORMAT_WAVE);
    // The chunk announces 8 bytes but 4 follow, so two samples come back. The tolerance has a
    // limit: the next test announces 100000 bytes with 2 present and expects the file to be
    // refused.
    EXPECT_EQ(values<int16_t>(m), (std::vector<int16_t>{1, 2}));
}

TEST_F(Sound, UnreadableWavesLoadAsRawAfterTheirMessage)
{
    struct {
        std::string file;
        // Null means that no message is checked, only the fall back to raw.
        const char *message;
    } cases[] = {
        {wave(fmt(7, 1, 8000, 8) + data_chunk("ab")),
         "WAVE loading: only uncompressed PCM files supported\n"},
        {wave(fmt(1, 1, 8000, 12) + data_chunk("ab")), "WAVE loading: 12 bits not supported\n"},
        {wave(fmt(1, 1, 8000, 16) + "data" + le32s(100000) + "ab"),
         "WAVE loading: incorrect 'data' chunk (100000 bytes)\n"},
        {wave("fmt " + le32s(8) + std::string(8, 1) + data_chunk("ab")),
         "WAVE loading: incorrect 'fmt ' chunk (8 bytes)\n"},
        {wave(fmt(1, 1, 8000, 16) + "LIST" + le32s(5000) + "ab"), nullptr},
    };
    for (const auto &c : cases) {
        const int32_t n = load_bytes(c.file);
        ASSERT_GE(n, 0);
        EXPECT_EQ(prop(n, "file_format"), FORMAT_RAW);
        // Raw loading takes the whole file, headers included, one element per byte. The first case
        // is 12 + 24 + 10 = 46 bytes.
        EXPECT_EQ(get(n)->xsize, (int32_t)c.file.size());
        if (c.message) {
            // The search covers the whole log text, so the messages in the table must differ, or
            // an earlier case could satisfy a later one.
            EXPECT_NE(log_text().find(c.message), std::string::npos) << c.message;
        }
        vel_vm_remove_container(n, vm);
    }
}

TEST_F(Sound, AiffAndAifc)
{
    int32_t n = load_bytes(aiff(false, 2, 16, 44100, std::string("\x12\x34\xff\xfe", 4)));
    ASSERT_GE(n, 0);
    EXPECT_EQ(prop(n, "file_format"), FORMAT_AIFF);
    // Samples are big-endian: 12 34 is 0x1234 and ff fe is -2.
    EXPECT_EQ(values<int16_t>(n), (std::vector<int16_t>{0x1234, -2}));
    EXPECT_EQ(prop(n, "sample_rate"), 44100);
    EXPECT_EQ(prop(n, "channels"), 2);
    // A fractional rate gives its integer part; 24 bits most significant
    // byte first; 8 bits already signed.
    n = load_bytes(aiff(false, 1, 24, 22050.75, std::string("\x80\x00\x00\x40\x00\x00", 6)));
    ASSERT_GE(n, 0);
    EXPECT_EQ(prop(n, "sample_rate"), 22050);
    EXPECT_EQ(values<float>(n), (std::vector<float>{-1.0f, 0.5f}));
    n = load_bytes(aiff(false, 1, 8, 8000, std::string("\x80\x7f", 2)));
    ASSERT_GE(n, 0);
    EXPECT_EQ(values<int8_t>(n), (std::vector<int8_t>{-128, 127}));
    // AIFC with floats.
    const float f = 0.75f;
    uint32_t bits;
    // Copying the bits into an integer lets be32s write the float most significant byte first, as
    // AIFC stores it.
    std::memcpy(&bits, &f, 4);
    n = load_bytes(aiff(true, 1, 32, 48000, be32s(bits), "fl32"));
    ASSERT_GE(n, 0);
    EXPECT_EQ(prop(n, "file_format"), FORMAT_AIFF);
    EXPECT_EQ(values<float>(n), (std::vector<float>{0.75f}));
    // Other compression is refused.
    n = load_bytes(aiff(true, 1, 16, 8000, "abcd", "ulaw"));
    ASSERT_GE(n, 0);
    EXPECT_EQ(prop(n, "file_format"), FORMAT_RAW);
    EXPECT_NE(log_text().find("AIFF Compression ulaw not supported\n"), std::string::npos);
}

TEST_F(Sound, WaveWriterHeader)
{
    const int32_t n = make<int8_t>(3, 1, VEL_INT8, {-128, 0, 127});
    ASSERT_EQ(save(n, path("a.wav"), FORMAT_WAVE), 0);
    const std::string b = test_read_file(path("a.wav"));
    ASSERT_EQ(b.size(), 47u);
    EXPECT_EQ(b.substr(0, 4), "RIFF");
    // 39 is the file's 47 bytes less the 8 of the RIFF tag and this size field. The 47 are a
    // 44-byte header and three samples.
    EXPECT_EQ(b.substr(4, 4), le32s(39));
    EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(b.substr(20, 2), le16s(1));
    EXPECT_EQ(b.substr(22, 2), le16s(1));     // mono when absent
    EXPECT_EQ(b.substr(24, 4), le32s(44100)); // 44100 Hz when absent
    EXPECT_EQ(b.substr(34, 2), le16s(8));
    // Saving adds the 128 that loading takes away, so -128, 0 and 127 become 00, 80 and ff.
    EXPECT_EQ(b.substr(44), std::string("\x00\x80\xff", 3));

    const int32_t fl = make<float>(4, 1, VEL_FLOAT32, {0.5f, -0.5f, 0.25f, 0.0f});
    set_prop(fl, "channels", 2);
    set_fprop(fl, "sample_rate", 22050.9f);
    ASSERT_EQ(save(fl, path("f.wav"), FORMAT_WAVE), 0);
    const std::string w = test_read_file(path("f.wav"));
    // Format tag 3 marks IEEE floats; tag 1, checked above, marks integer PCM.
    EXPECT_EQ(w.substr(20, 2), le16s(3));
    // The rate is set as a float property and the header holds an integer, so 22050.9 is cut to
    // 22050, not rounded.
    EXPECT_EQ(w.substr(24, 4), le32s(22050));
    // Two channels of 4 bytes each give a block of 8.
    EXPECT_EQ(w.substr(32, 2), le16s(8));
    const int32_t back = load(path("f.wav"));
    EXPECT_EQ(values<float>(back), values<float>(fl));
    EXPECT_EQ(prop(back, "channels"), 2);
}

// Files made by sox, one per sample kind, against sox's own decoding of the
// same file into raw samples of the container's type.
TEST_F(Sound, SoxFilesMatchSoxDecoding)
{
    if (!test_have("sox")) GTEST_SKIP() << "sox is not installed";
    struct {
        const char *ext;
        const char *make; // sox output options
        const char *raw;  // sox options for the reference
        int32_t type;
    } cases[] = {
        {"wav", "-t wavpcm -b 8 -e unsigned", "-e signed -b 8", VEL_INT8},
        {"wav", "-t wavpcm -b 16 -e signed", "-e signed -b 16", VEL_INT16},
        {"wav", "-t wavpcm -b 24 -e signed", "-e floating-point -b 32", VEL_FLOAT32},
        {"wav", "-t wavpcm -b 32 -e floating-point", "-e floating-point -b 32", VEL_FLOAT32},
        {"aiff", "-t aiff -b 8", "-e signed -b 8", VEL_INT8},
        {"aiff", "-t aiff -b 16", "-e signed -b 16", VEL_INT16},
        {"aiff", "-t aiff -b 24", "-e floating-point -b 32", VEL_FLOAT32},
        {"aifc", "-t aifc -b 16 -e signed", "-e signed -b 16", VEL_INT16},
        {"aifc", "-t aifc -b 32 -e floating-point", "-e floating-point -b 32", VEL_FLOAT32},
    };
    int k = 0;
    for (const auto &c : cases) {
        // The counter keeps names apart, since several cases share an extension.
        const std::string file = path("s" + std::to_string(k++) + "." + c.ext);
        // Each channel gets its own tone, so swapped or merged channels would show in the
        // comparison.
        ASSERT_TRUE(test_run("sox -n -r 11025 -c 2 " + std::string(c.make) + " " + file +
                             " synth 0.05 sine 300 sine 1250 gain -1"))
            << c.make;
        // -D turns off sox's dither, which could add noise to the reference and spoil a
        // byte-for-byte match. -L asks for little-endian samples, to be compared directly with the
        // container's memory.
        ASSERT_TRUE(test_run("sox -D " + file + " -t raw " + c.raw + " -L " + file + ".raw"));
        const int32_t n = load(file);
        ASSERT_GE(n, 0);
        EXPECT_NE(prop(n, "file_format"), FORMAT_RAW) << c.make;
        EXPECT_EQ(get(n)->type, c.type) << c.make;
        EXPECT_EQ(prop(n, "channels"), 2);
        EXPECT_EQ(prop(n, "sample_rate"), 11025);
        const std::string ref = test_read_file(file + ".raw");
        const vel_vm_container *ct = get(n);
        // This has to stop the test on a mismatch: the memcmp below reads ref.size() bytes from
        // both buffers.
        ASSERT_EQ((size_t)ct->size * vel_vm_element_size(ct->type), ref.size()) << c.make;
        EXPECT_EQ(std::memcmp(ct->data, ref.data(), ref.size()), 0) << c.make;
    }
}

// Python's sample sounds, WAVE and AIFF of each depth, against sox's own
// decoding; the WAVE and AIFF of the same depth hold the same samples.
TEST_F(Sound, PythonSampleSoundsMatchSoxDecoding)
{
    const std::string dir = "/usr/lib/python3.11/test/audiodata/";
    if (!test_file_exists(dir + "pluck-pcm16.wav")) GTEST_SKIP() << "no sample sounds";
    if (!test_have("sox")) GTEST_SKIP() << "sox is not installed";
    const struct {
        const char *depth;
        const char *raw;
    } depths[] = {{"8", "-e signed -b 8"},
                  {"16", "-e signed -b 16"},
                  {"24", "-e floating-point -b 32"},
                  {"32", "-e signed -b 32"}};
    for (const auto &d : depths) {
        for (const char *ext : {".wav", ".aiff"}) {
            const std::string file = dir + "pluck-pcm" + d.depth + ext;
            const int32_t n = load(file);
            ASSERT_GE(n, 0);
            EXPECT_EQ(prop(n, "file_format"), ext[1] == 'w' ? FORMAT_WAVE : FORMAT_AIFF) << file;
            EXPECT_EQ(prop(n, "sample_rate"), 11025) << file;
            EXPECT_EQ(prop(n, "channels"), 2) << file;
            ASSERT_TRUE(test_run("sox -D " + file + " -t raw " + d.raw + " -L " + path("p.raw")));
            std::string ref = test_read_file(path("p.raw"));
            // 32-bit integers are taken as value x 2^-31 (sox itself rounds
            // them to 25 bits on the way to floats).
            if (std::string(d.depth) == "32") {
                // The reference is converted in place, which works because an int32_t and a float
                // both take 4 bytes. The cast rounds to float precision, and -2^31 becomes -1.
                for (size_t k = 0; k + 4 <= ref.size(); k += 4) {
                    int32_t i;
                    std::memcpy(&i, &ref[k], 4);
                    const float f = (float)i / 2147483648.0f;
                    std::memcpy(&ref[k], &f, 4);
                }
            }
            const vel_vm_container *ct = get(n);
            ASSERT_EQ((size_t)ct->size * vel_vm_element_size(ct->type), ref.size()) << file;
            EXPECT_EQ(std::memcmp(ct->data, ref.data(), ref.size()), 0) << file;
            vel_vm_remove_container(n, vm);
        }
    }
    // A-law is a compressed form the AIFF reader refuses, so the file loads as raw and the log
    // names the code.
    const int32_t law = load(dir + "pluck-alaw.aifc");
    ASSERT_GE(law, 0);
    EXPECT_EQ(prop(law, "file_format"), FORMAT_RAW);
    EXPECT_NE(log_text().find("AIFF Compression alaw not supported"), std::string::npos);
}

TEST_F(Sound, SoxReadsTheWavesWeWrite)
{
    if (!test_have("sox")) GTEST_SKIP() << "sox is not installed";
    std::vector<int16_t> v(1000);
    for (int k = 0; k < 1000; k++)
        v[k] = (int16_t)(std::sin(k * 0.05) * 20000);
    const int32_t n = make<int16_t>(1000, 1, VEL_INT16, v);
    set_prop(n, "channels", 2);
    set_prop(n, "sample_rate", 16000);
    ASSERT_EQ(save(n, path("w.wav"), FORMAT_WAVE), 0);
    ASSERT_TRUE(test_run("sox " + path("w.wav") + " -t raw -e signed -b 16 -L " + path("w.raw")));
    // 1000 samples of 2 bytes, interleaved as 500 stereo frames, must come back unchanged.
    EXPECT_EQ(test_read_file(path("w.raw")),
              std::string(reinterpret_cast<const char *>(v.data()), 2000));
    const std::string info = path("w.info");
    ASSERT_TRUE(std::system(("sox --i -r " + path("w.wav") + " > " + info).c_str()) == 0);
    EXPECT_EQ(test_read_file(info), "16000\n");
}

// An INT32 container is saved as 32-bit integer PCM: sox reads back the
// same integers, and our reader gives the same sound (value x 2^-31).
TEST_F(Sound, Int32SavesAsThirtyTwoBitIntegerPcm)
{
    if (!test_have("sox")) GTEST_SKIP() << "sox is not installed";
    std::vector<int32_t> v(600);
    for (int k = 0; k < 600; k++)
        v[k] = (int32_t)(std::sin(k * 0.07) * 2000000000.0);
    // The sine stays within 2000000000, so the two ends of the integer range are put in by hand.
    v[0] = INT32_MIN;
    v[1] = INT32_MAX;
    const int32_t n = make<int32_t>(600, 1, VEL_INT32, v);
    set_prop(n, "channels", 2);
    ASSERT_EQ(save(n, path("i.wav"), FORMAT_WAVE), 0);
    const std::string w = test_read_file(path("i.wav"));
    EXPECT_EQ(w.substr(20, 2), le16s(1));
    EXPECT_EQ(w.substr(32, 2), le16s(8));
    EXPECT_EQ(w.substr(34, 2), le16s(32));
    ASSERT_TRUE(test_run("sox " + path("i.wav") + " -t raw -e signed -b 32 -L " + path("i.raw")));
    EXPECT_EQ(test_read_file(path("i.raw")),
              std::string(reinterpret_cast<const char *>(v.data()), 4 * v.size()));
    const std::string info = path("i.info");
    ASSERT_TRUE(std::system(("sox --i -e " + path("i.wav") + " > " + info).c_str()) == 0);
    EXPECT_EQ(test_read_file(info), "Signed Integer PCM\n");

    const int32_t back = load(path("i.wav"));
    ASSERT_GE(back, 0);
    ASSERT_EQ(get(back)->type, VEL_FLOAT32);
    const std::vector<float> f = values<float>(back);
    ASSERT_EQ(f.size(), v.size());
    // Exact equality holds because scaling by a power of two adds no rounding; only the cast to
    // float rounds. INT32_MAX becomes 2^31 there and loads as exactly 1.0.
    for (size_t k = 0; k < v.size(); k++)
        EXPECT_EQ(f[k], (float)v[k] * (1.0f / 2147483648.0f)) << k;
    EXPECT_EQ(prop(back, "channels"), 2);
}

TEST(SoundHelpers, SwapAndCompare)
{
    uint8_t b[5] = {1, 2, 3, 4, 5};
    vel_vm_swap_bytes(b, 5);
    // With an odd length the middle byte stays where it is.
    EXPECT_EQ(std::vector<uint8_t>(b, b + 5), (std::vector<uint8_t>{5, 4, 3, 2, 1}));
    EXPECT_EQ(vel_vm_chunk_id_compare("AIFF", "AIFF"), 0);
    // A null identifier is expected to compare as equal, so a result of 0 does not prove that an
    // identifier was present.
    EXPECT_EQ(vel_vm_chunk_id_compare(nullptr, "AIFF"), 0);
    EXPECT_EQ(vel_vm_chunk_id_compare("AIFC", "AIFF"), -1);
    // The first byte must be compared as unsigned: 0xff is then above 'A' and gives 1, while a
    // signed char would make it -1 and reverse the order. The literal is split because A is a hex
    // digit and would otherwise be read as part of the escape.
    EXPECT_EQ(vel_vm_chunk_id_compare("\xff"
                                      "AAA",
                                      "AIFF"),
              1);
}

} // namespace
