/*
 * Decodes a JPEG held in memory to one grey byte per pixel. decode_jpeg_gray owns the image and
 * the libjpeg structs, and read_jpeg fills them and reports success as a bool. A decoder error
 * goes through on_jpeg_error, which jumps to the setjmp in read_jpeg, so the caller's objects are
 * still destroyed normally afterwards.
 */
#include "desktop-core/recovery_sheet/jpeg_decoder.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <csetjmp>

#include "desktop-core/recovery_sheet/image_limits.h"

namespace sc {
namespace {

// A progressive file may repeat scans without end; real photos use a few dozen.
constexpr int kMaxJpegScans = 1000;

struct JpegErrorManager {
  // Must stay the first member: libjpeg hands back a pointer to it, and on_jpeg_error casts that
  // pointer to the whole struct to reach the jump buffer.
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

[[noreturn]] void on_jpeg_error(j_common_ptr cinfo) {
  auto* manager = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  std::longjmp(manager->jump, 1);
}

void drop_jpeg_message(j_common_ptr) {}

// Runs as libjpeg's progress hook, so it also sees scans that are read before any row comes out;
// scan 1001 ends the decoding as an error.
void limit_scans(j_common_ptr cinfo) {
  if (cinfo->is_decompressor == 0) return;
  const auto* decompress = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (decompress->input_scan_number > kMaxJpegScans) on_jpeg_error(cinfo);
}

// No C++ object with a destructor may live in this frame: decoder errors
// jump back to the setjmp here.
bool read_jpeg(ByteView file, GrayImage& image, jpeg_decompress_struct& cinfo, JpegErrorManager& errors,
               jpeg_progress_mgr& progress) {
  cinfo.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = on_jpeg_error;
  errors.base.output_message = drop_jpeg_message;
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  // Beyond this the decoder would need a backing store, which it refuses.
  cinfo.mem->max_memory_to_use = static_cast<long>(kMaxDecodedImageBytes);
  // jpeg_create_decompress clears the struct apart from a few fields such as err, so the hook can
  // only be set after it.
  progress.progress_monitor = limit_scans;
  cinfo.progress = &progress;
  jpeg_mem_src(&cinfo, file.data(), static_cast<unsigned long>(file.size()));
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }

  const JDIMENSION width = cinfo.image_width;
  const JDIMENSION height = cinfo.image_height;
  // The stored components are counted, not the single grey output: 4000 × 3000 in three components
  // is 36,000,000 bytes.
  const std::size_t stored_bytes =
      static_cast<std::size_t>(width) * height * static_cast<std::size_t>(cinfo.num_components);
  if (width == 0 || height == 0 || width > kMaxImageSide || height > kMaxImageSide ||
      stored_bytes > kMaxDecodedImageBytes) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }

  cinfo.out_color_space = JCS_GRAYSCALE;
  jpeg_start_decompress(&cinfo);
  if (cinfo.output_components != 1 || cinfo.output_width != width || cinfo.output_height != height) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }

  image.width = width;
  image.height = height;
  image.pixels.resize(static_cast<std::size_t>(width) * height);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = image.pixels.data() + static_cast<std::size_t>(cinfo.output_scanline) * width;
    if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) {
      jpeg_destroy_decompress(&cinfo);
      return false;
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

}  // namespace

std::optional<GrayImage> decode_jpeg_gray(ByteView file) {
  GrayImage image;
  // Zeroed, so that jpeg_destroy_decompress finds no memory manager if the creation itself fails.
  jpeg_decompress_struct cinfo{};
  JpegErrorManager errors{};
  jpeg_progress_mgr progress{};
  if (!read_jpeg(file, image, cinfo, errors, progress)) return std::nullopt;
  return image;
}

}  // namespace sc
