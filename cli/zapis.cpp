#include "aiff/format.h"
#include "cli/run.h"
#include "replace/replace.h"
#include "writer/writer.h"

namespace dtmfgen {

int zapis(const char* meno, const Signal& x, unsigned t) {
    if (!aiff_fits(sample_count(x)))
        return 1;
    Plan p = aiff_plan(x, t); // all the writer's memory, before any file is touched
    const std::uint64_t size = header_size + 2 * sample_count(x);
    return replace(meno, size, [&](int fd, const sys::Stops& stops, bool header_last) {
        return Write_AIFF(fd, x, p, rate, &stops, header_last);
    });
}

} // namespace dtmfgen
