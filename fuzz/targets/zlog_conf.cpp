// The logger's configuration file: any text given to zlog_init is refused or
// taken, and a logger that was taken writes a record and closes cleanly. File
// rules land in the scratch folder (absolute paths below CAR_ROOT, relative
// ones in the working folder, which is the scratch folder too). A text naming
// a parent folder ("..") is skipped: its files could land outside the scratch.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "support/fuzz_env.h"
#include "zlog.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_env_init(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (memmem(data, size, "..", 2) != nullptr) {
        return 0;
    }
    const std::string path = fuzz_root() + "/fuzz-zlog.conf";
    fuzz_clear_folder(fuzz_root());
    fuzz_write_file(path, std::string_view(reinterpret_cast<const char *>(data), size));
    if (zlog_init(path.c_str()) == 0) {
        for (const char *name : {"my_log", "other"}) {
            zlog_category_t *category = zlog_get_category(name);
            zlog(category, __FILE__, sizeof __FILE__ - 1, __func__, sizeof __func__ - 1, __LINE__, ZLOG_LEVEL_WARN,
                 "record %d %s", 42, "文本");
            zlog(category, __FILE__, sizeof __FILE__ - 1, __func__, sizeof __func__ - 1, __LINE__, ZLOG_LEVEL_DEBUG,
                 "%s", "");
        }
        zlog_fini();
    }
    return 0;
}
