#pragma once
// Numeric containers and the shared Zernike result records.
//
// Images are indexed [row][column]: the row is y (growing downwards in the
// picture), the column x (growing to the right). Storage is one contiguous
// row-major buffer; a copy is a deep copy and a move is cheap.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/RonchiParallel.h"

// Buffers from this size on are backed by large pages where the system
// offers them.
inline constexpr size_t kLargeImageBytes = size_t(8) << 20;
// Asks the system to back the freshly allocated memory block with large
// pages and to map it at once; a hint only: the contents stay undefined.
void AdviseLargePages(void* data, size_t bytes);

// The allocator of image samples: a sample made without a value is
// default-initialised, which leaves a number unwritten, so that a large
// image can be sized first and then written on all threads at once. Every
// other use is that of std::allocator.
template <class T>
struct TSampleAllocator {
  using value_type = T;
  TSampleAllocator() = default;
  template <class U>
  TSampleAllocator(const TSampleAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, size_t n) noexcept { std::allocator<T>{}.deallocate(p, n); }
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... TArgs>
  void construct(U* p, TArgs&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<TArgs>(args)...);
  }
  template <class U>
  bool operator==(const TSampleAllocator<U>&) const noexcept {
    return true;
  }
};

// A vector of image samples.
template <class T>
using TSamples = std::vector<T, TSampleAllocator<T>>;

template <class T>
struct TImage {
  int Width = 0, Height = 0;  // columns, rows
  TSamples<T> Data;           // row-major, Height * Width samples

  TImage() = default;
  // A Height x Width image filled with Fill. Negative sizes are a caller error.
  TImage(int height, int width, T fill = T{}) { Resize(height, width, fill); }
  TImage(const TImage& other) : Width(other.Width), Height(other.Height) { CopySamples(other); }
  // A moved-from image is empty (0 x 0), so that its size never describes
  // samples it no longer has.
  TImage(TImage&& other) noexcept : Width(other.Width), Height(other.Height), Data(std::move(other.Data)) {
    other.Width = other.Height = 0;
    other.Data.clear();
  }
  TImage& operator=(const TImage& other) {
    if (this == &other) return *this;
    CopySamples(other);
    Width = other.Width;
    Height = other.Height;
    return *this;
  }
  TImage& operator=(TImage&& other) noexcept {
    if (this == &other) return *this;
    Data = std::move(other.Data);
    Width = other.Width;
    Height = other.Height;
    other.Width = other.Height = 0;
    other.Data.clear();
    return *this;
  }

  void Resize(int height, int width, T fill = T{}) {
    if (height < 0 || width < 0) throw std::invalid_argument("Negative image dimension.");
    if (height == 0) width = 0;  // an image without rows has width 0
    const size_t n = size_t(height) * size_t(width);
    Reserve(n);
    Height = height;
    Width = width;
    if (n * sizeof(T) < kLargeImageBytes) {
      Data.assign(n, fill);
      return;
    }
    Data.resize(n);
    ForLargePieces(n, [&](size_t first, size_t last) { std::fill(Data.data() + first, Data.data() + last, fill); });
  }
  // Height x Width without writing a sample (the samples are undefined),
  // for a buffer that is written over next; it keeps its memory when that
  // is large enough.
  void Reshape(int height, int width) {
    if (height < 0 || width < 0) throw std::invalid_argument("Negative image dimension.");
    if (height == 0) width = 0;
    const size_t n = size_t(height) * size_t(width);
    Reserve(n);
    Data.resize(n);
    Height = height;
    Width = width;
  }
  void Fill(T value) { Data.assign(Data.size(), value); }

  std::span<T> operator[](int row) { return {Data.data() + size_t(row) * size_t(Width), size_t(Width)}; }
  std::span<const T> operator[](int row) const {
    return {Data.data() + size_t(row) * size_t(Width), size_t(Width)};
  }
  T& At(int row, int column) { return Data[size_t(row) * size_t(Width) + size_t(column)]; }
  const T& At(int row, int column) const { return Data[size_t(row) * size_t(Width) + size_t(column)]; }

  bool Empty() const { return Height == 0; }
  size_t Size() const { return Data.size(); }
  T* Row(int row) { return Data.data() + size_t(row) * size_t(Width); }
  const T* Row(int row) const { return Data.data() + size_t(row) * size_t(Width); }

  bool operator==(const TImage&) const = default;

 private:
  // Room for n samples. A large buffer is allocated afresh (its old
  // contents are written over anyway) and backed by large pages, which
  // makes the first writes to it several times cheaper.
  void Reserve(size_t n) {
    if (n <= Data.capacity() || n * sizeof(T) < kLargeImageBytes) return;  // else assign allocates as usual
    TSamples<T> fresh;
    fresh.reserve(n);
    AdviseLargePages(fresh.data(), n * sizeof(T));
    Data.swap(fresh);
  }
  void CopySamples(const TImage& other) {
    const size_t n = other.Data.size();
    Reserve(n);
    if (n * sizeof(T) < kLargeImageBytes) {
      Data.assign(other.Data.begin(), other.Data.end());
      return;
    }
    Data.resize(n);
    ForLargePieces(n, [&](size_t first, size_t last) {
      std::copy(other.Data.data() + first, other.Data.data() + last, Data.data() + first);
    });
  }
  // Calls Body(first, last) for pieces of [0, n) of about 2 MB each, on
  // the threads of the budget.
  template <class TBody>
  static void ForLargePieces(size_t n, const TBody& body) {
    const size_t piece = std::max<size_t>(1, (size_t(2) << 20) / sizeof(T));
    ParallelFor(int((n + piece - 1) / piece), [&](int i) {
      const size_t first = size_t(i) * piece;
      body(first, std::min(n, first + piece));
    });
  }
};

// Height: number of rows; width: length of row 0, 0 without rows.
template <class T> int Height(const TImage<T>& image) { return image.Height; }
template <class T> int Width(const TImage<T>& image) { return image.Height == 0 ? 0 : image.Width; }

// One complex value with the memory layout of fftw_complex: real part first.
struct TComplexSample {
  double Re = 0, Im = 0;
  bool operator==(const TComplexSample&) const = default;
};
static_assert(sizeof(TComplexSample) == 2 * sizeof(double));

using TDoubleVector = std::vector<double>;
using TDoubleImage = TImage<double>;
using TByteMask = TImage<std::uint8_t>;  // 0 = outside, any non-zero value = inside
using TDoubleMatrix = TImage<double>;    // [row][column]
using TIntArray = std::vector<std::int32_t>;
using TComplexRow = std::span<TComplexSample>;
using TComplexImage = TImage<TComplexSample>;
using TParams = std::vector<double>;

// A zero complex grid of width x height; negative sizes fail with
// "Negative complex image dimension.".
TComplexImage CreateComplexImage(int width, int height);

// Centre of an image axis of n samples: (n - 1) / 2, a half pixel for even n.
inline double ImageCentre(int n) { return (n - 1) * 0.5; }

// One Zernike term of a wavefront model.
struct TRonchiMode {
  std::int32_t N = 0;     // radial order n >= 0
  std::int32_t M = 0;     // azimuthal frequency; m > 0 cosine, m < 0 sine term
  double Coefficient = 0; // nm of wavefront, on the unit-RMS polynomials
  bool operator==(const TRonchiMode&) const = default;
};
using TRonchiModes = std::vector<TRonchiMode>;

// One coefficient of a fit of a sampled wavefront.
struct TZernikeCoefficient {
  std::int32_t N = 0;
  std::int32_t M = 0;
  std::string Name;     // display name, e.g. "Defocus" or "Z(8,0)"
  double Value = 0;     // nm, on the pupil-orthonormalised basis
  bool Included = false;  // part of the corrected wavefront
  bool operator==(const TZernikeCoefficient&) const = default;
};
using TZernikeCoefficientArray = std::vector<TZernikeCoefficient>;

// A wavefront evaluated on a d x d grid; all maps in nm, 0 outside the pupil.
struct TWavefrontResult {
  TDoubleImage Measured;   // all zero: a Ronchi fit has no directly measured wavefront
  TDoubleImage Wavefront;  // model wavefront of the fitted modes
  TDoubleImage Corrected;  // re-fitted, piston/tilt/defocus and exclusions removed
  TByteMask Pupil;
  TZernikeCoefficientArray Coefficients;
  double Rms = 0;                    // nm, re-fitted wavefront without piston
  double PeakToValley = 0;           // nm, of the same
  double CorrectedRms = 0;           // nm, of Corrected over the pupil
  double CorrectedPeakToValley = 0;  // nm
  bool operator==(const TWavefrontResult&) const = default;
};

// The running program's path (empty when the system cannot tell it).
std::string ExecutablePath();

// Why Path cannot be read as a file: "File not found: PATH", "PATH is a
// folder", "PATH is not a regular file" (a device, a pipe); empty when it is
// a regular file.
std::string RegularFileProblem(const std::string& path);

// printf-style formatting into a std::string (g++ 12 has no std::format).
std::string StrFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
