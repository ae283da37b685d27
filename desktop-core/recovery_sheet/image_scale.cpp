/*
 * Resizes grey images with a triangle filter, one axis at a time. triangle_taps works out which
 * source pixels make up each output pixel and with what weight; scale_gray_image applies those
 * weights along the rows into an intermediate image and then down its columns. fit_longer_side
 * only computes a size and touches no pixels.
 */
#include "desktop-core/recovery_sheet/image_scale.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace sc {
namespace {

// The source pixels and weights that make one output pixel along one axis.
struct Taps {
  // weights[k] belongs to source pixel first + k.
  std::uint32_t first = 0;
  std::vector<float> weights;
};

// Both sizes must be at least 1, which scale_gray_image ensures before calling. Shrinking 4 pixels
// to 2 gives a ratio of 2: output pixel 0 has its center at 1.0 and takes source pixels 0 to 2
// with weights 0.75, 0.75 and 0.25, which are then divided by their sum, 1.75.
std::vector<Taps> triangle_taps(std::uint32_t source_size, std::uint32_t target_size) {
  const double ratio = static_cast<double>(source_size) / target_size;
  // When enlarging, the filter keeps its width of one source pixel to each side, so neighbouring
  // pixels are blended.
  const double filter_scale = std::max(ratio, 1.0);
  const double support = filter_scale;  // the triangle reaches one source pixel, widened when shrinking
  std::vector<Taps> taps(target_size);
  for (std::uint32_t x = 0; x < target_size; ++x) {
    const double center = (x + 0.5) * ratio;
    const auto left = static_cast<std::int64_t>(std::floor(center - support));
    const auto right = static_cast<std::int64_t>(std::ceil(center + support));
    const std::int64_t first = std::clamp<std::int64_t>(left, 0, source_size - 1);
    // last is exclusive and at least first + 1, so the range holds at least one pixel and stays
    // inside the source.
    const std::int64_t last = std::clamp<std::int64_t>(right, first + 1, source_size);
    Taps& tap = taps[x];
    tap.first = static_cast<std::uint32_t>(first);
    double sum = 0;
    for (std::int64_t i = first; i < last; ++i) {
      const double distance = std::abs((static_cast<double>(i) + 0.5 - center) / filter_scale);
      const double weight = std::max(0.0, 1.0 - distance);
      tap.weights.push_back(static_cast<float>(weight));
      sum += weight;
    }
    if (sum <= 0) {
      // No source pixel under the filter: take the nearest one.
      const auto nearest = std::clamp<std::int64_t>(static_cast<std::int64_t>(center), 0, source_size - 1);
      tap.first = static_cast<std::uint32_t>(nearest);
      tap.weights.assign(1, 1.0f);
      continue;
    }
    // Makes the weights add up to 1, so an even area keeps its brightness, also at the borders
    // where part of the filter falls outside the image.
    for (float& weight : tap.weights) weight = static_cast<float>(weight / sum);
  }
  return taps;
}

// Rounds to the nearest value and clamps before narrowing, so a sum slightly above 255 cannot wrap
// round to black.
std::uint8_t to_pixel(float value) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

}  // namespace

GrayImage scale_gray_image(const GrayImage& source, std::uint32_t new_width, std::uint32_t new_height) {
  new_width = std::max<std::uint32_t>(new_width, 1);
  new_height = std::max<std::uint32_t>(new_height, 1);
  GrayImage out;
  out.width = new_width;
  out.height = new_height;
  out.pixels.resize(static_cast<std::size_t>(new_width) * new_height);
  // A source without pixels gives a white image of the requested size. Returning here also keeps a
  // zero size out of triangle_taps.
  if (source.width == 0 || source.height == 0) {
    for (std::size_t i = 0; i < out.pixels.size(); ++i) out.pixels[i] = 255;
    return out;
  }

  // Rows first, into new_width × source height, then columns.
  const std::vector<Taps> across = triangle_taps(source.width, new_width);
  SecretBytes middle(static_cast<std::size_t>(new_width) * source.height);
  for (std::uint32_t y = 0; y < source.height; ++y) {
    const std::uint8_t* row = source.pixels.data() + static_cast<std::size_t>(y) * source.width;
    std::uint8_t* target = middle.data() + static_cast<std::size_t>(y) * new_width;
    for (std::uint32_t x = 0; x < new_width; ++x) {
      const Taps& tap = across[x];
      float value = 0;
      for (std::size_t k = 0; k < tap.weights.size(); ++k) value += tap.weights[k] * row[tap.first + k];
      target[x] = to_pixel(value);
    }
  }

  // The columns are computed a whole row at a time: each contributing row of the intermediate
  // image is added to sums with its weight, which reads memory in order.
  const std::vector<Taps> down = triangle_taps(source.height, new_height);
  std::vector<float> sums(new_width);
  for (std::uint32_t y = 0; y < new_height; ++y) {
    const Taps& tap = down[y];
    // sums is reused for every output row and must start from zero.
    std::fill(sums.begin(), sums.end(), 0.0f);
    for (std::size_t k = 0; k < tap.weights.size(); ++k) {
      const std::uint8_t* row = middle.data() + static_cast<std::size_t>(tap.first + k) * new_width;
      const float weight = tap.weights[k];
      for (std::uint32_t x = 0; x < new_width; ++x) sums[x] += weight * row[x];
    }
    std::uint8_t* target = out.pixels.data() + static_cast<std::size_t>(y) * new_width;
    for (std::uint32_t x = 0; x < new_width; ++x) target[x] = to_pixel(sums[x]);
  }
  // sums still holds the pixel values of the last row, and a plain vector frees its memory without
  // clearing it.
  wipe_memory(sums.data(), sums.size() * sizeof(float));
  return out;
}

ImageSize fit_longer_side(std::uint32_t width, std::uint32_t height, std::uint32_t longest) {
  const std::uint32_t longer = std::max(width, height);
  // An image that already fits keeps its size; nothing is enlarged.
  if (longer <= longest) return {width, height};
  const auto scaled = [&](std::uint32_t side) {
    // Multiplied in 64 bits because the product may exceed 32, then rounded down: 4000 by 3000
    // with a longest side of 1600 becomes 1600 by 1200.
    const std::uint64_t value = static_cast<std::uint64_t>(side) * longest / longer;
    // A very thin image keeps at least one pixel: a side of 2 beside one of 5000 would otherwise
    // scale to 0.
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(value, 1));
  };
  return {scaled(width), scaled(height)};
}

}  // namespace sc
