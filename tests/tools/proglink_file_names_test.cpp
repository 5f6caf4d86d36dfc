// Names on the card volumes through proglink's file service, on the controller running
// the example: a name the card's FAT volume (vfat) does not take is refused with 501 in
// words, and nothing is stored, never under another name; a name it takes is stored as
// asked, also at its longest.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/folder_contents.h"
#include "support/wait_until.h"
#include "tools/proglink_running.h"

namespace proglink_file_names_test {

using proglink_running::Running;

TEST(ProglinkFileNames, ANameTheCardsVolumeDoesNotTakeIsRefusedAndNothingIsStored) {
  Running r;
  ASSERT_TRUE(r.ctl.Start()) << r.ctl.Why();
  ASSERT_EQ(r.DownloadAndRun(EXAMPLE_DIR).code, 0);
  for (const char* card : {"sd", "usb"})
    ASSERT_EQ(RunTool({BOARD_BINARY, "card", "insert", card}, r.root.dir()).code, 0) << card;
  const std::string data = r.File("pumps.csv", "Recipe,Flow,Head\r\nP1,12,30\r\n");
  // The folders, once the volumes are mounted (the card manager mounts them at its pace).
  for (const char* dir : {"A:\\RECIPES", "B:\\RECIPES"}) {
    ToolResult made;
    ASSERT_TRUE(WaitUntil([&] { return (made = r.Proglink({"file", "mkdir", dir})).code == 0; })) << made.err;
  }
  const std::string sd = r.root.dir() + "/sim/cards/sd/RECIPES", usb = r.root.dir() + "/sim/cards/usb/RECIPES";
  const std::string longest(251, 'L');  // with ".CSV" the longest name the volume takes (255)
  struct Case {
    std::vector<std::string> args;
    bool taken;
  } const cases[] = {
      {{"put", data, "A:\\RECIPES\\PU*MPS.CSV"}, false},
      {{"put", data, "A:\\RECIPES\\A?B.CSV"}, false},
      {{"put", data, "A:\\RECIPES\\A:B.CSV"}, false},
      {{"put", data, "A:\\RECIPES\\A<B>.CSV"}, false},
      {{"put", data, "A:\\RECIPES\\A|B.CSV"}, false},
      {{"put", data, "A:\\RECIPES\\A\"B.CSV"}, false},
      {{"put", data, "A:\\RECIPES\\A\tB.CSV"}, false},
      {{"put", data, "A:\\RECIPES\\AB."}, false},   // vfat drops a trailing dot: another name
      {{"put", data, "A:\\RECIPES\\AB "}, false},   // and refuses a trailing blank
      {{"put", data, "A:\\RECIPES\\" + longest + "X.CSV"}, false},  // 256
      {{"put", data, "A:\\RECIPES\\" + std::string(300, 'P') + ".CSV"}, false},
      {{"put", data, "B:\\RECIPES\\PU*MPS.CSV"}, false},
      {{"mkdir", "A:\\RECIPES\\P*MP"}, false},
      {{"mkdir", "B:\\RECIPES\\NEW?"}, false},
      {{"put", data, "A:\\RECIPES\\PUMPS.CSV"}, true},
      {{"mv", "A:\\RECIPES\\PUMPS.CSV", "A:\\RECIPES\\PU>MPS.CSV"}, false},
      {{"put", data, "A:\\RECIPES\\" + longest + ".CSV"}, true},
      {{"put", data, "B:\\RECIPES\\PUMPS.CSV"}, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"file"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::string what = c.args[0] + " " + c.args.back().substr(0, 40);
    const ToolResult t = r.Proglink(args);
    if (c.taken) {
      EXPECT_EQ(t.code, 0) << what << ": " << t.err;
      continue;
    }
    EXPECT_EQ(t.code, 4) << what << ": " << t.out << t.err;
    EXPECT_NE(t.err.find("(result 501): the name or path is not one the volume takes"), std::string::npos)
        << what << ": " << t.err;
  }
  // Only the names asked for and taken, each with its data.
  const std::string csv = "Recipe,Flow,Head\r\nP1,12,30\r\n";
  EXPECT_EQ(FolderContents(sd), (std::map<std::string, std::string>{{"PUMPS.CSV", csv}, {longest + ".CSV", csv}}));
  EXPECT_EQ(FolderContents(usb), (std::map<std::string, std::string>{{"PUMPS.CSV", csv}}));
}

}  // namespace proglink_file_names_test
