// The command table, the usage text and whole runs, in-process and through
// the binary.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/run.h"
#include "util.h"

namespace {

using testutil::Bytes;
namespace fs = std::filesystem;

// Checks the command line end to end: arguments go in, and the exit status, the text on standard
// output and the file left behind are compared with exact expectations. usage_of() builds the
// whole usage text around a given program name, and the usage checks compare against it in full.
// in_process() calls the program's run() inside the test, while binary() starts the built
// executable, so both give an Outcome that is checked the same way. Output goes into the fixture's
// folder, and tests that reuse one name remove the file between rows so that no row sees an
// earlier row's result.
std::string usage_of(const std::string& p) {
    return p + " - DTMF GENERATOR\n \nusage:\t" + p +
           " dtmf [dtmf ton] .[dlzka tonu v sec.] .[dlzka pauzy] [vystup.au]\n\t" + p +
           " sin [frekvencia] [dlzka tonu v sec.] [vystup.au]\n \nexamples: " + p +
           " dtmf 0123456789ABCD*# .3 .1 /tmp/phone.au\n\t " + p +
           " dtmf 0987654321 .2 .2 /dtmf/phone.au\n\t " + p + " sin 2600 1 /tmp/2600.au\n";
}

using testutil::Outcome;

// Capturing must begin before run() and end after it, so the status is stored first and the text
// fetched last. GoogleTest allows one capture of standard output at a time, so calls cannot be
// nested.
Outcome in_process(const std::vector<std::string>& args) {
    ::testing::internal::CaptureStdout();
    const int status = dtmfgen::run(testutil::c_strings(args));
    return {status, ::testing::internal::GetCapturedStdout()};
}

// Runs the built program with args (args[0] is passed as its name).
Outcome binary(const std::vector<std::string>& args) { return testutil::spawn(DTMFGEN_BIN, args); }

// Gives the tests path() and dir. The last test counts the entries of dir, so the folder has to
// start empty.
class Cli : public testutil::Scratch {};

TEST_F(Cli, UsageTextIsExactWithTheInvocationNameSixTimes) {
    EXPECT_EQ(in_process({"prog"}).out, usage_of("prog"));
    EXPECT_EQ(in_process({"prog"}).status, 0);
    // The name holds %s and %n, which must come out unchanged in all six places.
    EXPECT_EQ(in_process({"./a b%s%n"}).out, usage_of("./a b%s%n")); // not a format
}

TEST_F(Cli, EmptyArgumentVectorNamesTheProgram) {
    // No vector at all, an empty name (what Linux 5.18 and later pass for
    // an empty vector), and the binary started with none.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {""}}) {
        const Outcome o = in_process(args);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, usage_of("dtmfgen"));
    }
    // A skip leaves the test at once, so the in-process cases above come first and are checked on
    // every platform.
    if (testutil::emulated)
        GTEST_SKIP() << "the emulator takes the place of the empty vector";
#ifdef _WIN32
    GTEST_SKIP() << "POSIX only: Windows gives the program its path for an empty command line";
#endif
    const Outcome o = testutil::spawn(DTMFGEN_BIN, {}, {.no_arguments = true});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, usage_of("dtmfgen"));
}

// A command is recognised by its exact word together with its exact argument count. Anything else
// prints the usage text and still exits with 0, unlike a recognised command that fails, which
// exits with 1.
TEST_F(Cli, CommandTableAndItsNearMisses) {
    const std::string o = path("out.aiff");
    // Rows that must print the usage text and write nothing.
    const std::vector<std::vector<std::string>> usage = {
        {"p", "dtmf"},
        {"p", "dtmf", "1", ".1", ".1"},         // one too few
        {"p", "dtmf", "1", ".1", ".1", o, "x"}, // one too many
        {"p", "DTMF", "1", ".1", ".1", o},      // case matters
        {"p", "Dtmf", "1", ".1", ".1", o},
        {"p", "dtm", "1", ".1", ".1", o}, // no abbreviation
        {"p", "dtmf ", "1", ".1", ".1", o},
        {"p", "-dtmf", "1", ".1", ".1", o},
        {"p", "sin", "2600", "1"},         // no output name
        {"p", "sin", "2600", "1", o, "x"}, // six with "sin" is not rule 1
        {"p", "dtmf", "2600", "1", o},     // five with "dtmf" is not rule 2
        {"p", "SIN", "2600", "1", o},
        {"p", "Sin", "2600", "1", o},
        {"p", "sine", "2600", "1", o},
        {"p", "--help"},
        {"p", "-h"},
        {"p", "help"},
        {"p", ""},
    };
    for (const auto& args : usage) {
        const Outcome r = in_process(args);
        EXPECT_EQ(r.status, 0) << args[1] << " " << args.size();
        EXPECT_EQ(r.out, usage_of("p")) << args[1] << " " << args.size();
        // No row here removes the file, so one written by mistake would also fail the rows after
        // it.
        EXPECT_FALSE(fs::exists(o)) << args[1] << " " << args.size();
    }
    // The two commands.
    for (const auto& args : std::vector<std::vector<std::string>>{{"p", "dtmf", "1", ".1", ".1", o},
                                                                  {"p", "sin", "2600", ".1", o}}) {
        const Outcome r = in_process(args);
        EXPECT_EQ(r.status, 0) << args[1];
        EXPECT_EQ(r.out, "") << args[1];
        // A 54-byte header, then two bytes a sample. For dtmf: 4410 of tone, 4410 of pause and 10
        // spare make 8830 samples, 17714 bytes; sin has no pause, so 4420 samples, 8894 bytes.
        EXPECT_EQ(fs::file_size(o), 54u + 2 * (4410 + (args[1] == "dtmf" ? 4410 : 0) + 10));
        fs::remove(o);
    }
}

struct Form {
    const char* text;
    // Includes the 10 spare samples.
    std::uintmax_t frames; // of "sin 1000 <text>"
};

TEST_F(Cli, NumbersAreReadAsTheirLeadingPart) {
    // The double nearest 0.3 lies just below it, so times 44100 it stays under 13230 and truncates
    // to 13229. 0x1p-3 is 0.125, giving 5512.5 and so 5512. Text with no leading number, and
    // 1e-400, which underflows, count as 0 and leave the 10 spare samples.
    const Form rows[] = {
        {".3", 13229 + 10},   {"0.3", 13229 + 10},
        {" \t.1", 4410 + 10}, {"1e-1", 4410 + 10},
        {"+.1", 4410 + 10},   {".1s", 4410 + 10},
        {".1.2", 4410 + 10},  {"0x1p-3", 5512 + 10},
        {"abc", 10},          {"", 10},
        {"-0", 10},           {"-0.0", 10},
        {"1e-400", 10},
    };
    for (const auto& r : rows) {
        const std::string o = path("n.aiff");
        ASSERT_EQ(in_process({"p", "sin", "1000", r.text, o}).status, 0) << r.text;
        // Offset 22 holds the header's big-endian count of sample frames.
        EXPECT_EQ(testutil::be32(testutil::slurp(o), 22), r.frames) << r.text;
        fs::remove(o);
    }
}

// "x" reads as a length of 0, which is accepted: the three bursts are empty, but their pauses of
// 4410 samples and the 10 spare ones remain.
TEST_F(Cli, ANonNumericToneLengthLeavesOnlySilence) {
    const std::string o = path("q.aiff");
    ASSERT_EQ(in_process({"p", "dtmf", "123", "x", ".1", o}).status, 0);
    const Bytes f = testutil::slurp(o);
    ASSERT_EQ(f.size(), 54u + 2 * (3 * 4410 + 10));
    EXPECT_TRUE(std::all_of(f.begin() + 54, f.end(), [](unsigned char c) { return c == 0; }));
}

TEST_F(Cli, FirstUsageExampleThroughTheBinary) {
    const std::string o = path("phone.au");
    const Outcome r = binary({"dtmfgen", "dtmf", "0123456789ABCD*#", ".3", ".1", o});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    const Bytes f = testutil::slurp(o);
    // 16 keys of 13229 + 4410 samples plus 10 spare make 282234; two bytes each and the 54-byte
    // header give 564522.
    ASSERT_EQ(f.size(), 564522u);
    EXPECT_EQ(testutil::be32(f, 22), 282234u);

    const std::string s = path("2600.au");
    EXPECT_EQ(binary({"dtmfgen", "sin", "2600", "1", s}).status, 0);
    EXPECT_EQ(fs::file_size(s), 88274u);

    const Outcome u = binary({"./dtmfgen"});
    EXPECT_EQ(u.status, 0);
    EXPECT_EQ(u.out, usage_of("./dtmfgen"));
}

TEST_F(Cli, FailuresExitWithOneSayNothingAndLeaveFilesAlone) {
    const std::string kept = path("kept.aiff");
    testutil::spit(kept, "precious");
    // 48695.7736 s is 2147483615 samples, 2147483625 with the spare ones: that still fits 32
    // signed bits, so only the max_frames limit refuses it.
    const std::vector<std::vector<std::string>> rows = {
        {"p", "dtmf", "1", ".1", ".1", path("missing/x.aiff")},
        {"p", "dtmf", "1", ".1", ".1", dir.string()},
        {"p", "dtmf", "1", ".1", ".1", "/dev/full"},
        {"p", "sin", "2600", "1", "/dev/full"},
        {"p", "dtmf", "1", "-.1", ".1", kept},
        {"p", "dtmf", "1", ".1", "nan", kept},
        {"p", "dtmf", "1", "inf", ".1", kept},
        {"p", "dtmf", "1", "1e400", ".1", kept},
        {"p", "dtmf", "", "48696", "0", kept}, // one count beyond 32 bits
        {"p", "sin", "2600", "-1", kept},
        {"p", "sin", "2600", "48695.7736", kept}, // beyond the file limit
        {"p", "sin", "nan", "1", kept},
        {"p", "sin", "-inf", "1", kept},
        {"p", "sin", "1e308", "1", kept}, // the phase product overflows
    };
    for (const auto& args : rows) {
        const Outcome r = binary(args);
        EXPECT_EQ(r.status, 1) << args[2] << " " << args[3] << " " << args.back();
        EXPECT_EQ(r.out, "") << args[3];
        // Rows naming kept must be refused before the output is opened for writing, or its old
        // content would be lost.
        EXPECT_EQ(testutil::slurp(kept), (Bytes{'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}))
            << args[3];
    }
    EXPECT_FALSE(fs::exists(path("missing")));
    // The one entry is kept.aiff: no row may leave a partial or temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

} // namespace
