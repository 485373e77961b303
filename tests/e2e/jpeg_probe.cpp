// Decodes a JPEG and reports what a test needs to compare it with the
// screen: "size <w> <h>", then "pixel <x> <y> <r> <g> <b>" for each point
// given as x,y.

#include <turbojpeg.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: jpeg_probe <file> [x,y]...\n");
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    const std::vector<unsigned char> jpeg(std::istreambuf_iterator<char>(file), {});
    tjhandle decoder = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(decoder, jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colorspace) != 0) {
        std::fprintf(stderr, "jpeg_probe: not a JPEG: %s\n", tjGetErrorStr2(decoder));
        return 1;
    }
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3);
    if (tjDecompress2(decoder, jpeg.data(), jpeg.size(), pixels.data(), width, 0, height, TJPF_RGB, 0) != 0) {
        std::fprintf(stderr, "jpeg_probe: cannot decode: %s\n", tjGetErrorStr2(decoder));
        return 1;
    }
    tjDestroy(decoder);
    std::printf("size %d %d\n", width, height);
    for (int i = 2; i < argc; ++i) {
        int x = 0, y = 0;
        if (std::sscanf(argv[i], "%d,%d", &x, &y) != 2 || x < 0 || y < 0 || x >= width || y >= height) {
            std::printf("pixel %s outside\n", argv[i]);
            continue;
        }
        const unsigned char* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 3];
        std::printf("pixel %d %d %d %d %d\n", x, y, p[0], p[1], p[2]);
    }
    return 0;
}
