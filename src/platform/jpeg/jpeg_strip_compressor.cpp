#include "platform/jpeg/jpeg_strip_compressor.h"

// jpeglib.h needs FILE and size_t declared first.
#include <cstdio>
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <algorithm>
#include <csetjmp>
#include <new>
#include <string>

namespace quorvel::jpeg {
namespace {

// libjpeg reports a fatal error by calling error_exit, which must not
// return; we jump back to the encode call. Only C frames and functions
// without destructors lie between the two.
struct ErrorManager {
    jpeg_error_mgr manager;  // first: libjpeg hands back its address
    std::jmp_buf return_to;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void error_exit(j_common_ptr cinfo) {
    auto* errors = reinterpret_cast<ErrorManager*>(cinfo->err);
    cinfo->err->format_message(cinfo, errors->message);
    std::longjmp(errors->return_to, 1);
}

// Warnings would go to stderr; an encoder has nothing to say there.
void silent(j_common_ptr) {}

// Output into a byte vector that grows by doubling and is never shrunk.
struct VectorDestination {
    jpeg_destination_mgr manager;  // first: libjpeg hands back its address
    std::vector<unsigned char>* out = nullptr;
    std::size_t initial = 0;
};

bool grow(std::vector<unsigned char>& buffer, std::size_t size) noexcept {
    try {
        buffer.resize(size);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
}

void init_destination(j_compress_ptr cinfo) {
    auto* destination = reinterpret_cast<VectorDestination*>(cinfo->dest);
    std::vector<unsigned char>& out = *destination->out;
    if (out.size() < destination->initial && !grow(out, destination->initial)) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
    destination->manager.next_output_byte = out.data();
    destination->manager.free_in_buffer = out.size();
}

// Called with the buffer full.
boolean empty_output_buffer(j_compress_ptr cinfo) {
    auto* destination = reinterpret_cast<VectorDestination*>(cinfo->dest);
    std::vector<unsigned char>& out = *destination->out;
    const std::size_t used = out.size();
    if (!grow(out, used * 2)) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
    destination->manager.next_output_byte = out.data() + used;
    destination->manager.free_in_buffer = out.size() - used;
    return TRUE;
}

void term_destination(j_compress_ptr) {}

J_COLOR_SPACE colour_space(PixelLayout layout) {
    switch (layout) {
        case PixelLayout::rgba: return JCS_EXT_RGBA;
        case PixelLayout::bgra: return JCS_EXT_BGRA;
        case PixelLayout::bgrx: return JCS_EXT_BGRX;
    }
    return JCS_UNKNOWN;
}

}  // namespace

struct JpegStripCompressor::State {
    jpeg_compress_struct cinfo{};
    ErrorManager errors{};
    VectorDestination destination{};
    bool created = false;
    std::vector<JSAMPROW> rows;
};

JpegStripCompressor::JpegStripCompressor() : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.cinfo.err = jpeg_std_error(&s.errors.manager);
    s.errors.manager.error_exit = error_exit;
    s.errors.manager.output_message = silent;
    s.destination.manager.init_destination = init_destination;
    s.destination.manager.empty_output_buffer = empty_output_buffer;
    s.destination.manager.term_destination = term_destination;
}

JpegStripCompressor::~JpegStripCompressor() {
    if (state_->created) jpeg_destroy_compress(&state_->cinfo);
}

namespace {

// Everything that may end in error_exit, with nothing here that a jump back
// would have to destroy. False with the message in `errors` on failure.
bool compress(jpeg_compress_struct& cinfo, ErrorManager& errors, bool& created, jpeg_destination_mgr* destination,
              JSAMPROW* rows, int width, int height, J_COLOR_SPACE space, int quality, unsigned restart_interval) {
    if (setjmp(errors.return_to) != 0) {
        if (created) {
            // Back to the idle state, ready for the next image.
            jpeg_abort_compress(&cinfo);
        } else {
            jpeg_destroy_compress(&cinfo);
        }
        return false;
    }
    if (!created) {
        jpeg_create_compress(&cinfo);
        created = true;
    }
    // Set here: creating the object clears it.
    cinfo.dest = destination;
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 4;
    cinfo.in_color_space = space;
    jpeg_set_defaults(&cinfo);
    jpeg_set_colorspace(&cinfo, JCS_YCbCr);
    jpeg_set_quality(&cinfo, quality, TRUE);
    // What TurboJPEG picks below quality 96 unless told otherwise.
    cinfo.dct_method = quality >= 96 ? JDCT_ISLOW : JDCT_IFAST;
    cinfo.optimize_coding = FALSE;
    cinfo.comp_info[0].h_samp_factor = 2;
    cinfo.comp_info[0].v_samp_factor = 2;
    for (int c = 1; c < 3; ++c) {
        cinfo.comp_info[c].h_samp_factor = 1;
        cinfo.comp_info[c].v_samp_factor = 1;
    }
    cinfo.restart_interval = restart_interval;
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        jpeg_write_scanlines(&cinfo, rows + cinfo.next_scanline, cinfo.image_height - cinfo.next_scanline);
    }
    jpeg_finish_compress(&cinfo);
    return true;
}

}  // namespace

std::expected<std::size_t, Error> JpegStripCompressor::encode(const Image& image, int first_row, int rows,
                                                              int quality, unsigned restart_interval,
                                                              std::vector<unsigned char>& out) {
    State& s = *state_;
    if (first_row < 0 || rows <= 0 || first_row + rows > image.height) {
        return fail("rows " + std::to_string(first_row) + "+" + std::to_string(rows) + " are outside an image of " +
                    std::to_string(image.height));
    }
    if (restart_interval > 65535) return fail("restart interval " + std::to_string(restart_interval) + " too long");
    // libjpeg reads its input through non-const pointers without writing.
    auto* first = const_cast<unsigned char*>(image.bytes().data()) + static_cast<std::size_t>(first_row) * image.stride;
    s.rows.resize(static_cast<std::size_t>(rows));
    for (std::size_t row = 0; row < s.rows.size(); ++row) s.rows[row] = first + row * image.stride;

    s.destination.out = &out;
    // Screens are mostly flat areas and text: about a third of a byte a
    // pixel at usual qualities. Growing by doubling covers the rest.
    s.destination.initial = std::max<std::size_t>(
        16 * 1024, static_cast<std::size_t>(image.width) * static_cast<std::size_t>(rows) / 2);
    if (!compress(s.cinfo, s.errors, s.created, &s.destination.manager, s.rows.data(), image.width, rows,
                  colour_space(image.layout), quality, restart_interval)) {
        return fail(std::string("JPEG encoding failed: ") + s.errors.message);
    }
    return out.size() - s.destination.manager.free_in_buffer;
}

}  // namespace quorvel::jpeg
