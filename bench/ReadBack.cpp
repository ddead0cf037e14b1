// The read-back of a written piece from its medium (TFileCopier::Compare on a handle of
// FileOpenFromMedium), against the piece's write and against one direct read.
#include "BenchSupport.h"
#include "EngineRuns.h"

#include <algorithm>
#include <cstdio>
#include <functional>

namespace bench {
namespace {

void RunCheck(const Bench& b) {
    std::vector<double> oneWrite, oneCheck, ext2Write, ext2Check, ext2Read;
    LoopExt2 ext2(b.work, kSourceSize + 128 * kMiB);
    for (int i = 0; i < b.runs; ++i) {
        std::vector<std::function<void()>> steps{
            [&] {
                oneWrite.push_back(WritePieces(b.source, b.out, kSourceSize, nullptr));
                oneCheck.push_back(ReadBack(b.source, b.out + "/piece.001"));
                RemoveContents(b.out);
            },
            [&] {
                ext2Write.push_back(WritePieces(b.source, ext2.Dir(), kSourceSize, nullptr));
                ext2Check.push_back(ReadBack(b.source, ext2.Dir() + "/piece.001"));
                // One read of the piece from the medium, past the page cache: the bound.
                ext2Read.push_back(RunChild({"dd", "if=" + ext2.Dir() + "/piece.001", "of=/dev/null", "bs=4M",
                                             "iflag=direct", "status=none"})
                                       .wallMs);
                ext2.Clear();
            },
        };
        if (i % 2 == 1) std::reverse(steps.begin(), steps.end());
        for (auto& step : steps) step();
    }
    const double bytes = double(kSourceSize);
    std::printf("\nRead-back (TFileCopier::Compare from FileOpenFromMedium), the 1 GiB piece just written:\n");
    PrintRows({
        {"read-back of the 1 GiB piece on tmpfs, vs its write", MiBs(bytes, Median(oneCheck)), "",
         Fmt("%.2fx", Median(oneCheck) / Median(oneWrite)), "", ""},
        {"read-back of the 1 GiB piece on ext2 (loop), vs one direct read", MiBs(bytes, Median(ext2Check)),
         MiBs(bytes, Median(ext2Read)) + " dd", Fmt("%.2fx", Median(ext2Read) / Median(ext2Check)), ">= 0.9x",
         Verdict(Median(ext2Read) / Median(ext2Check) >= 0.9)},
        {"  the same against its write", "", "", Fmt("%.2fx", Median(ext2Check) / Median(ext2Write)), "", ""},
    });
}
BENCH_PART("check", 20, RunCheck);

}  // namespace
}  // namespace bench
