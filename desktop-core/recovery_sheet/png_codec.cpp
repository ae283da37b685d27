/*
 * Encodes and decodes greyscale PNG through libpng, with memory in place of files. The public
 * functions own the buffers and a PngMemory, and write_png or read_png drives libpng over them. A
 * libpng error, or one raised here with png_error, jumps to the setjmp in the running function,
 * which destroys the libpng structs and returns false. PngMemory must outlive those structs,
 * because freeing them still updates its count.
 */
#include "desktop-core/recovery_sheet/png_codec.h"

#include <png.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "desktop-core/recovery_sheet/image_limits.h"

namespace sc {
namespace {

// libpng's own working memory (structures, row buffers, the inflate and
// deflate state); the decoded pixels are held outside it.
constexpr std::size_t kPngWorkingMemoryBytes = 64u * 1024 * 1024;
// Ancillary chunks larger than this (after decompression) are refused.
constexpr std::size_t kMaxPngChunkBytes = 8u * 1024 * 1024;
// A whole alignment unit goes in front of each block, so the pointer given to libpng stays as well
// aligned as one from malloc.
constexpr std::size_t kBlockHeader = alignof(std::max_align_t);

struct PngMemory {
  std::size_t used = 0;
};

// Every block carries its size in front, so it can be wiped when freed.
png_voidp wiping_malloc(png_structp png, png_alloc_size_t size) {
  auto* memory = static_cast<PngMemory*>(png_get_mem_ptr(png));
  // Since used never passes the limit, the subtraction cannot wrap, and size + kBlockHeader cannot
  // overflow below. With 60 MiB in use, a request for 5 MiB is refused. libpng takes the null as
  // out of memory.
  if (size > kPngWorkingMemoryBytes - memory->used) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(size + kBlockHeader));
  if (block == nullptr) return nullptr;
  const std::size_t recorded = size;
  std::memcpy(block, &recorded, sizeof recorded);
  memory->used += size;
  return block + kBlockHeader;
}

void wiping_free(png_structp png, png_voidp pointer) {
  if (pointer == nullptr) return;
  auto* memory = static_cast<PngMemory*>(png_get_mem_ptr(png));
  auto* block = static_cast<unsigned char*>(pointer) - kBlockHeader;
  // The size is copied out first, since the wipe also clears the header that holds it.
  std::size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  wipe_memory(block, size + kBlockHeader);
  std::free(block);
  memory->used -= size;
}

// libpng does not allow its error handler to return. The message is dropped, so callers see only
// that the call failed.
[[noreturn]] void on_png_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void on_png_warning(png_structp, png_const_charp) {}

void append_to_buffer(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<SecretBytes*>(png_get_io_ptr(png));
  out->append(std::span<const std::uint8_t>(data, length));
}
void flush_nothing(png_structp) {}

// No C++ object with a destructor may live in this frame: libpng's errors
// jump back to the setjmp here.
bool write_png(const GrayImage& image, SecretBytes& out, PngMemory& memory) {
  png_structp png = png_create_write_struct_2(PNG_LIBPNG_VER_STRING, nullptr, on_png_error, on_png_warning, &memory,
                                              wiping_malloc, wiping_free);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // png and info get their values before setjmp, so both are still defined after a jump and can be
  // destroyed.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &out, append_to_buffer, flush_nothing);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    // encode_gray_png has checked that pixels holds width × height bytes, so each row pointer has
    // a full row behind it.
    png_write_row(png, image.pixels.data() + static_cast<std::size_t>(y) * image.width);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

struct PngSource {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t position = 0;
};

void read_from_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  // position never exceeds size, so the subtraction cannot wrap. With 10 bytes left, a request for
  // 12 is an error instead of a short read.
  if (length > source->size - source->position) png_error(png, "truncated");
  std::memcpy(out, source->data + source->position, length);
  source->position += length;
}

// Bytes of the image as the file stores it: every channel, palette entries
// expanded to colour, transparency as a channel of its own.
bool stored_size_allowed(png_structp png, png_infop info, png_uint_32 width, png_uint_32 height) {
  if (width == 0 || height == 0 || width > kMaxImageSide || height > kMaxImageSide) return false;
  const int color_type = png_get_color_type(png, info);
  // A palette image counts as 3 channels, or 4 with a tRNS chunk. A 1000 × 1000 RGBA image of
  // 16-bit samples counts 1000 × 1000 × 4 × 2 = 8,000,000 bytes, though its grey result takes
  // 1,000,000.
  std::size_t channels = color_type == PNG_COLOR_TYPE_PALETTE ? 3 : png_get_channels(png, info);
  if (png_get_valid(png, info, PNG_INFO_tRNS) != 0) ++channels;
  const std::size_t sample_bytes = png_get_bit_depth(png, info) > 8 ? 2 : 1;
  const std::size_t bytes = static_cast<std::size_t>(width) * height * channels * sample_bytes;
  return bytes <= kMaxDecodedImageBytes;
}

// As write_png: nothing with a destructor in this frame.
bool read_png(ByteView file, GrayImage& image, std::vector<png_bytep>& rows, PngMemory& memory) {
  PngSource source{file.data(), file.size(), 0};
  png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, on_png_error, on_png_warning, &memory,
                                             wiping_malloc, wiping_free);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &source, read_from_memory);
  png_set_user_limits(png, kMaxImageSide, kMaxImageSide);
  png_set_chunk_malloc_max(png, kMaxPngChunkBytes);
  png_read_info(png, info);

  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  if (!stored_size_allowed(png, info, width, height)) png_error(png, "too large");

  png_set_expand(png);
  png_set_strip_16(png);
  png_set_strip_alpha(png);
  // The colour bit is set for palette images too, so they also reach the grey conversion; the two
  // -1 values select libpng's default weights.
  if ((png_get_color_type(png, info) & PNG_COLOR_MASK_COLOR) != 0) {
    png_set_rgb_to_gray_fixed(png, PNG_ERROR_ACTION_NONE, -1, -1);
  }
  // Interlaced files need this before png_read_update_info; png_read_image then merges the passes
  // into full rows.
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // The rows below lie exactly width bytes apart, so a wider row would be written over the next
  // one and, at the end, past the buffer.
  if (png_get_channels(png, info) != 1 || png_get_bit_depth(png, info) != 8 ||
      png_get_rowbytes(png, info) != width) {
    png_error(png, "unexpected layout");
  }

  image.width = width;
  image.height = height;
  image.pixels.resize(static_cast<std::size_t>(width) * height);
  rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = image.pixels.data() + static_cast<std::size_t>(y) * width;
  png_read_image(png, rows.data());
  // Reads on to the closing chunk, so a PNG cut off after its pixels is refused as well.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

}  // namespace

std::optional<SecretBytes> encode_gray_png(const GrayImage& image) {
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height) {
    return std::nullopt;
  }
  SecretBytes out;
  PngMemory memory;
  if (!write_png(image, out, memory)) return std::nullopt;
  return out;
}

std::optional<GrayImage> decode_png_gray(ByteView file) {
  GrayImage image;
  std::vector<png_bytep> rows;
  PngMemory memory;
  if (!read_png(file, image, rows, memory)) return std::nullopt;
  return image;
}

}  // namespace sc
