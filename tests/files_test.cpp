// Whole files of the program against the plain rendering, byte for byte:
// the signal goes from generator to writer in its compact form, and none of
// that may show in the bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/run.h"
#include "lines.h"
#include "reference.h"
#include "util.h"

namespace {

class Files : public testutil::Scratch, public ::testing::WithParamInterface<lines::Line> {};

TEST_P(Files, AreThePlainRenderingsBytes) {
    const std::string out = path("out.aiff");
    std::vector<std::string> argv = {"dtmfgen"};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    argv.push_back(out);
    ASSERT_EQ(dtmfgen::run(testutil::c_strings(argv)), 0);
    EXPECT_EQ(testutil::slurp(out), ref::file(lines::plain(GetParam())));
}

INSTANTIATE_TEST_SUITE_P(Canonical, Files, ::testing::ValuesIn(lines::canonical()));

} // namespace
