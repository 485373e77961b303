// stb_image's implementation for the tests that read JPEGs back.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_JPEG
#include <stb_image.h>
