#pragma once
// Limits that keep the memory of loading one image bounded by what its file
// can hold: a pixel budget per image and, for raster headers, the least
// number of bytes a file needs to carry the pixels it declares; and the
// least size of an image that the fronts of the loader accept.

#include <cstdint>
#include <string>

// Default pixel budget per loaded image, megapixels. Loading and measuring
// one image costs about kMeasureBytesPerPixel bytes per pixel at its peak
// (the measured channel and the measurement's full-size buffers; while a
// colour file is decoded, its three planes and the decoded picture take
// less), so the default keeps one image near 3.4 GB.
constexpr double kDefaultMaxMegapixels = 100;
// Least width and height of an image the loaders take ("The image is too small.").
constexpr int kMinimumImageSize = 16;
constexpr double kMeasureBytesPerPixel = 34;
// Environment variable that overrides the budget (a positive number of
// megapixels, for example RONCHI_MAX_MEGAPIXELS=250).
constexpr char kMaxMegapixelsVariable[] = "RONCHI_MAX_MEGAPIXELS";

// The pixel budget in megapixels: the environment variable when it holds a
// positive number, otherwise kDefaultMaxMegapixels.
double MaxImageMegapixels();

// The warning for a budget variable that is set but not a positive number
// (empty, "abc", "0", "-5", "10abc"), naming the default used instead; empty
// when the variable is unset or fine.
std::string MaxMegapixelsVariableWarning();

// Empty when an image of Width x Height pixels is within the budget;
// otherwise the message that says what was asked for and what the limit is.
std::string PixelBudgetProblem(std::int64_t width, std::int64_t height);

// Least number of bytes the raster file Path needs for the pixels its header
// declares, read as the given codec ("bmp", "png", "tiff", "jpeg"); 0 when
// the format gives no hard bound (compressed BMP, arithmetic-coded JPEG,
// other TIFF compressions) or the header cannot be read (the codec then
// reports the damage). Uncompressed BMP and TIFF need every row; deflate
// (PNG, TIFF) expands at most 1032 times, LZW at most 4096 * 8 / 9 times,
// PackBits 64 times; Huffman-coded JPEG needs a bit per 8 x 8 block.
std::uint64_t RasterMinimumFileBytes(const std::string& path, const char* format);

// Bytes that loading and measuring the image file Path costs at most while
// it is in flight, known before it is decoded: the pixels its header
// declares when read as the raster codec Format ("bmp", "png", "tiff",
// "jpeg"; else what Qt reads of the header) times kMeasureBytesPerPixel. A
// file whose size cannot be read so, or Format nullptr, counts one pixel per
// byte of its length.
std::uint64_t RasterLoadCostBytes(const std::string& path, const char* format);

// Empty when the file Path can hold the raster its header declares and the
// declared size is within the pixel budget; otherwise the message (the
// declared size, the bytes needed and the file's length). The size is read
// from the header of BMP, PNG, TIFF and JPEG files, else CodecWidth x CodecHeight
// (the codec's reading of the header; not positive when unknown) is used.
std::string RasterFileProblem(const std::string& path, const char* format, int codecWidth, int codecHeight);

// "The image is too small." for a picture below kMinimumImageSize in width
// or height; empty otherwise.
std::string ImageSizeProblem(int width, int height);

struct TRonchiRawImage;

// The last step of an image front: Result moved into Image with the message
// cleared, or false with ImageSizeProblem's message for a red plane below
// the least size (Image then untouched).
bool AcceptLoadedImage(TRonchiRawImage& result, TRonchiRawImage& image, std::string& message);
