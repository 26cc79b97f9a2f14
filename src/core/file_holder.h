// The owner of an open stdio file, for every unit that reads or writes one.
#pragma once

#include <cstdio>
#include <memory>

// Closes a stdio file when it goes out of scope. A file whose close result
// matters (one just written) is closed by hand: std::fclose(fp.release()).
struct file_closer {
    void operator()(std::FILE *fp) const { std::fclose(fp); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;
