#pragma once
// The raster front of the image loader: PNG, TIFF, JPEG and BMP through Qt's
// codecs, with the raster limits checked before decoding.

#include <cstdint>
#include <string>
#include <vector>

class QImage;
struct TRonchiRawImage;

// Decodes Path with the Qt codec Format ("png", "tiff", "jpeg", "bmp") and
// fills the planes, IsColour, FullScale and Info ("PNG 640x480, mono, 8 bit",
// the tag from Path's extension). KeepsDepth (PNG, TIFF): 16-bit samples
// (0..65535) when any value is not a multiple of 257, 0..255 otherwise;
// without it (JPEG, BMP) always 0..255. Returns false with "The image is too
// small."; throws std::runtime_error with the codec's message when decoding
// fails, or with the raster limits' message before decoding.
bool LoadRasterImage(const std::string& path, const char* format, bool keepsDepth, TRonchiRawImage& raw,
                     std::string& message);

// LoadRasterImage for measuring one channel (LoadRonchiChannel): of a colour
// image only the plane Channel names is widened to doubles (red, green or
// blue; kChannelAuto the first of AutoChannelOrder, judged on the decoded
// pixels, with Order and Reason set when given), the others left empty; any
// other channel keeps all three. A mono image fills Red, Order {luminance}.
bool LoadRasterChannel(const std::string& path, const char* format, bool keepsDepth, int channel,
                       TRonchiRawImage& raw, std::vector<int>* order, std::string* reason, std::string& message);

// The codec step of LoadRasterImage: decodes Path with the codec Format into
// Image. A JPEG that ends early (the missing rows filled grey) is refused.
// False with "The image is too small."; throws std::runtime_error with the
// codec's message when decoding fails.
bool ReadRasterFile(const std::string& path, const char* format, QImage& image, std::string& message);

// Row y of a decoded image as 16-bit red, green and blue channels (8-bit
// channels expanded x257), each Image.width() long. Palette images give the
// colours Qt resolves.
void RasterRow16(const QImage& image, int y, std::uint16_t* red, std::uint16_t* green, std::uint16_t* blue);
