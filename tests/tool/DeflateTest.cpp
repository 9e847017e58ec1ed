// pack's deflate: the CRC-32 it and libzip compute, and ParallelDeflate's
// output, which must be the same bytes whatever the number of threads and
// however the inputs fall into the batches the threads take.
#include "cli/Errors.h"
#include "zip/Deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using opcdir::ParallelDeflate;

// The CRC-32 of the ZIP format, bit by bit.
std::uint32_t referenceCrc(const std::string& data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char c : data) {
        crc ^= static_cast<unsigned char>(c);
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::string pseudoText(std::size_t size, std::uint64_t seed) {
    static const char* const words[] = {"<row r=\"", "\"><c><v>", "</v></c>", "alpha ", "beta ", "0", "17", "\n"};
    std::string out;
    while (out.size() < size) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        out += words[(seed >> 33) % 8];
    }
    out.resize(size);
    return out;
}

std::string pseudoBytes(std::size_t size, std::uint64_t seed) {
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>((seed = seed * 6364136223846793005ull + 1442695040888963407ull) >> 56);
    return out;
}

TEST(Crc32, MatchesTheFormatsCrcThroughBothEntries) {
    const std::string cases[] = {"", "123456789", std::string(1, '\0'), pseudoBytes(1000, 1), pseudoText(300000, 2),
                                 pseudoBytes((1u << 20) + 13, 3)};
    for (const std::string& data : cases) {
        const std::uint32_t expected = referenceCrc(data);
        EXPECT_EQ(opcdir::crc32Of(0, data.data(), data.size()), expected) << data.size();
        // zlib's entry, which libzip calls, whichever implementation answers it.
        EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())), expected)
            << data.size();
        // Continued across a cut at an odd place.
        const std::size_t cut = data.size() / 3;
        EXPECT_EQ(opcdir::crc32Of(opcdir::crc32Of(0, data.data(), cut), data.data() + cut, data.size() - cut), expected);
    }
    EXPECT_EQ(referenceCrc("123456789"), 0xCBF43926u);
    // zlib answers a null buffer with the initial value, whatever crc is.
    EXPECT_EQ(crc32(12345, Z_NULL, 0), 0u);
}

std::string inflateRaw(const std::string& in, std::size_t expected) {
    z_stream z;
    std::memset(&z, 0, sizeof z);
    EXPECT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
    std::string out(expected + 1, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    const int status = inflate(&z, Z_FINISH);
    EXPECT_EQ(status, Z_STREAM_END);
    EXPECT_EQ(z.avail_in, 0u);  // nothing after the stream's end
    out.resize(out.size() - z.avail_out);
    inflateEnd(&z);
    return out;
}

struct Packed {
    std::vector<std::string> data;  // each input's output, its blocks joined
    std::vector<std::uint32_t> crcs;
};

// Runs inputs through a ParallelDeflate at level on jobs threads, the inputs
// read in reads of at most 7,000 bytes, taken in order as the archive does.
Packed pack(const std::vector<std::string>& inputs, int level, unsigned jobs) {
    std::vector<ParallelDeflate::Input> in;
    auto offsets = std::make_shared<std::vector<std::size_t>>(inputs.size(), 0);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::string* data = &inputs[i];
        in.push_back({"/p" + std::to_string(i), 0,
                      [data, offsets, i](char* buffer, std::size_t size) -> std::size_t {
                          if (!buffer) return 0;
                          std::size_t& at = (*offsets)[i];
                          const std::size_t n = std::min({size, data->size() - at, std::size_t{7000}});
                          std::memcpy(buffer, data->data() + at, n);
                          at += n;
                          return n;
                      },
                      [data] { return static_cast<std::uint64_t>(data->size()); }});
    }
    ParallelDeflate deflate(std::move(in), level, jobs);
    Packed out;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        EXPECT_EQ(deflate.size(i), inputs[i].size());
        std::string all, block;
        while (deflate.next(i, block)) all += block;
        out.data.push_back(all);
        out.crcs.push_back(deflate.crc(i));
    }
    return out;
}

TEST(ParallelDeflate, SameBytesOnAnyNumberOfThreadsAndEveryInputWhole) {
    struct Shape {
        const char* label;
        std::vector<std::string> inputs;
    };
    std::vector<Shape> shapes;
    {
        // Many inputs far below a batch: several batches of hundreds each.
        Shape many{"3,000 inputs of about 500 bytes", {}};
        for (int i = 0; i < 3000; ++i) many.inputs.push_back(pseudoText(480 + static_cast<std::size_t>(i % 41), static_cast<std::uint64_t>(i)));
        shapes.push_back(std::move(many));
        // Small and large mixed, empty ones among them: a large input's blocks
        // close a batch, and a batch may end inside an input.
        Shape mixed{"small, empty and large inputs mixed", {}};
        for (int i = 0; i < 40; ++i) {
            const std::size_t size = i % 10 == 3 ? 0 : i % 10 == 7 ? (600u << 10) + static_cast<std::size_t>(i) : 1000u + 97u * static_cast<std::size_t>(i);
            mixed.inputs.push_back(i % 2 ? pseudoText(size, static_cast<std::uint64_t>(i)) : pseudoBytes(size, static_cast<std::uint64_t>(i)));
        }
        shapes.push_back(std::move(mixed));
        shapes.push_back({"one input of several blocks", {pseudoText(3 * ParallelDeflate::kBlockSize + 5, 9)}});
        shapes.push_back({"one empty input", {std::string()}});
    }
    for (const Shape& shape : shapes) {
        for (const int level : {0, 1, 6}) {
            SCOPED_TRACE(std::string(shape.label) + ", level " + std::to_string(level));
            const Packed one = pack(shape.inputs, level, 1);
            for (std::size_t i = 0; i < shape.inputs.size(); ++i) {
                const std::string& input = shape.inputs[i];
                ASSERT_EQ(one.crcs[i], referenceCrc(input)) << i;
                if (level == 0)
                    ASSERT_EQ(one.data[i], input) << i;
                else
                    ASSERT_EQ(inflateRaw(one.data[i], input.size()), input) << i;
            }
            for (const unsigned jobs : {2u, 8u}) {
                const Packed many = pack(shape.inputs, level, jobs);
                // Below level 4 one thread cuts as several do; from 4 it
                // deflates each input as one stream, the same bytes.
                ASSERT_EQ(many.data, one.data) << jobs << " threads";
                ASSERT_EQ(many.crcs, one.crcs) << jobs << " threads";
            }
        }
    }
}

TEST(ParallelDeflate, AnInputThatFailsIsNamedWhateverBatchItFallsIn) {
    // The failing input sits among many small ones, so that it is read into
    // a batch well before the archive reaches it.
    for (const unsigned jobs : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(jobs) + " threads");
        const std::string text = pseudoText(700, 1);
        std::vector<ParallelDeflate::Input> in;
        for (int i = 0; i < 200; ++i) {
            const bool shrinks = i == 150;
            auto at = std::make_shared<std::size_t>(0);
            in.push_back({"/p" + std::to_string(i), text.size(),
                          [&text, at, shrinks](char* buffer, std::size_t size) -> std::size_t {
                              if (!buffer) return 0;
                              const std::size_t end = shrinks ? text.size() / 2 : text.size();
                              const std::size_t n = std::min(size, end - *at);
                              std::memcpy(buffer, text.data() + *at, n);
                              *at += n;
                              return n;
                          }});
        }
        ParallelDeflate deflate(std::move(in), 6, jobs);
        std::string block;
        std::string failedPart;
        std::size_t reached = 0;
        try {
            for (; reached < 200; ++reached)
                while (deflate.next(reached, block)) {
                }
        } catch (const opcdir::Failure& f) {
            failedPart = f.part();
        }
        EXPECT_NE(failedPart.find("/p150"), std::string::npos) << failedPart;
        // Read ahead, it fails no later than the archive reaches it.
        EXPECT_LE(reached, 150u);
    }
}

}  // namespace
