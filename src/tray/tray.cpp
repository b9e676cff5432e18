// tray/tray.cpp: the parts of the icon that every platform shares.
#include "tray/tray.h"

#include <cstddef>
#include <string>

namespace tray {

// Builds a one-colour image and gives read access to what the icon holds. The accessors take no
// lock and return references into the icon, which end with it.
Image Image::filled(int width, int height, Rgb colour) {
  if (width <= 0 || height <= 0) {
    throw Error("image size " + std::to_string(width) + " x " + std::to_string(height) +
                " is not positive");
  }
  Image image{width, height, {}};
  // Widened before multiplying, because 50000 x 50000 would already overflow a 32-bit int.
  const auto pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  image.rgb.reserve(pixels * 3);
  for (std::size_t i = 0; i < pixels; ++i) {
    image.rgb.push_back(colour.red);
    image.rgb.push_back(colour.green);
    image.rgb.push_back(colour.blue);
  }
  return image;
}

const std::string& Icon::id() const { return m_id; }
const std::string& Icon::title() const { return m_title; }
const Image& Icon::image() const { return m_image; }
const std::vector<MenuItem>& Icon::menu() const { return m_menu; }

}  // namespace tray
