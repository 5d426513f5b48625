// Static path resolution and containment: any request path under one of a
// few document roots. Whatever the path, a file name the server accepts
// lies inside the root when its segments are counted, and holds no "." or
// ".." segment the system could still climb by.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "http/static_file.h"
#include "platform/fs.h"

#define REQUIRE(condition) \
    do {                   \
        if (!(condition)) abort(); \
    } while (0)

// Full paths as the settings store them (the folding keeps a trailing
// separator as written). Nothing here touches the file system.
static const char* const roots[] = {
    "/zl-fuzz/htdocs",
    "/zl-fuzz/htdocs/",
    "/zl-fuzz/a b/htdocs.d",
    "/",
};

static std::vector<std::string> segmentsOf(const std::string& path) {
    std::vector<std::string> segments;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) segments.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return segments;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const char* root = roots[data[0] % (sizeof roots / sizeof roots[0])];
    // A request path never holds a zero byte: it is read as a C string.
    std::string path(reinterpret_cast<const char*>(data + 1), size - 1);
    path = path.substr(0, strlen(path.c_str()));

    TextBuffer fileName;
    initText(&fileName, nullptr);
    staticFileName(root, path.c_str(), &fileName);
    char fullPath[fullPathSize];
    int length = fsFullPath(textOf(&fileName), fullPath, sizeof fullPath);
    REQUIRE(length >= 0 && length < fullPathSize);
    if (length > 0) {
        REQUIRE(static_cast<size_t>(length) == strlen(fullPath));
        if (insideRoot(fullPath, root)) {
            std::vector<std::string> under = segmentsOf(fullPath);
            std::vector<std::string> top = segmentsOf(root);
            REQUIRE(fullPath[0] == '/');
            REQUIRE(under.size() >= top.size());
            for (size_t i = 0; i < top.size(); ++i) REQUIRE(under[i] == top[i]);
            for (const std::string& segment : under) REQUIRE(segment != "." && segment != "..");
            REQUIRE(strstr(fullPath, "//") == nullptr);
        }
        // The content type is looked up on any name without harm.
        REQUIRE(contentTypeOf(fullPath) != nullptr);
        const char* extension = fileExtension(fullPath);
        REQUIRE(extension >= fullPath && extension <= fullPath + length);
    }
    freeText(&fileName);
    return 0;
}
