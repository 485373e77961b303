/*
 * Unpacks a whole Brotli buffer in memory, offering all the input at once and enlarging the output
 * string until the decoder reports the end.
 */
#include "platform/linux/brotli_decode.h"

#include <brotli/decode.h>

#include <memory>

namespace quorvel::gtk {

std::expected<std::string, Error> brotli_decompress(std::span<const unsigned char> compressed) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!state) return fail("cannot create a Brotli decoder");

    std::string out;
    const unsigned char* next_in = compressed.data();
    std::size_t available_in = compressed.size();
    for (;;) {
        const std::size_t done = out.size();
        // For 1000 compressed bytes each round adds 8096 bytes of room; the 4096 leaves room even
        // when the input is empty.
        out.resize(done + 4 * compressed.size() + 4096);
        auto* next_out = reinterpret_cast<unsigned char*>(out.data() + done);
        std::size_t available_out = out.size() - done;
        const auto result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                          &available_out, &next_out, nullptr);
        // Drops the unused tail, so the next round appends right after the last decoded byte.
        out.resize(out.size() - available_out);
        if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
        // No input is held back, so a wish for more means the stream was cut short.
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return fail("truncated Brotli data");
        return fail(std::string("corrupt Brotli data: ") +
                    BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
    }
}

}  // namespace quorvel::gtk
