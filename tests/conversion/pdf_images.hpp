// The pictures a PDF holds, as poppler's pdfimages lists them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "conversion/pandoc/pandoc_runner.hpp"

namespace corvessa::test {

// "width height" of each image `pdfimages -list` finds, sorted.
inline std::vector<std::string> pdf_images(const std::filesystem::path& pdf) {
    const PandocRun run = run_pandoc("/usr/bin/pdfimages", {"-list", pdf.string()});
    EXPECT_FALSE(run.start_error) << "pdfimages";
    EXPECT_EQ(run.exit_code, 0U) << run.stderr_bytes;
    std::istringstream lines(run.stdout_bytes);
    std::vector<std::string> images;
    std::string line;
    for (int header = 0; header < 2 && std::getline(lines, line); ++header) {
    }
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string page, num, type, width, height;
        if (fields >> page >> num >> type >> width >> height) {
            images.push_back(width + " " + height);
        }
    }
    std::ranges::sort(images);
    return images;
}

}  // namespace corvessa::test
