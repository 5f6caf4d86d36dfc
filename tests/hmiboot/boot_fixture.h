// The boot installer class on the simulated board: a fresh root with its board
// files, the display, a card slot, and a tick that moves on at every read (the
// installer's one-second wait is a busy wait on it).
#pragma once
#include <string>
#include <vector>

#include "hmi/objdef.h"
#include "tests/hmiclasses/cls_fixture.h"

class BootTest : public ClsTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Appends lines to board.conf and brings the models to their power-on state.
  void Configure(const std::string& lines);
  // Host path of a target path; a card file ("sd").
  std::string Path(const std::string& target) const { return root_ + target; }
  std::string Card(const std::string& rel) const { return root_ + "/sim/cards/sd/" + rel; }
  void Put(const std::string& host, const std::string& bytes);
  std::string Read(const std::string& host) const;
  bool Exists(const std::string& host) const;
  void Insert(bool partitioned = true);
  void Remove();
  // A card with every file of an install: volumes, the image `image`, the address
  // file, the FPGA image, the OEM byte and a splash picture.
  void CompleteCard(const std::string& image = "corvoe");

  // The object's life: create, then periodic updates and touches as the object
  // manager gives them (a repaint request paints the update part).
  void Create();
  u16 Update();
  void Tap(int x, int y);
  // Updates until the state is `state` (at most `limit` updates); the state reached.
  u16 UpdateUntil(u16 state, int limit = 20);
  // From the mode choice to the result: the mode's button, "Yes", the check and the steps.
  void RunMode(int mode);
  u16 State() const;
  // The commands run since the last mark, one "argv<TAB>verdict" a line.
  void MarkCommands();
  std::vector<std::string> CommandsSinceMark() const;
  // Lines of the card's "log.txt" that are not a logged command's output.
  std::vector<std::string> ProgressLines() const;
  // Colour of the dialog's title bar.
  u16 TitleBar() const;

  Rec rec_{CLS_BOOT};
  ObjInstance* inst_obj_ = nullptr;
  size_t mark_ = 0;
};

// Runs python3 with the script and arguments; its exit status.
int RunPython(const std::string& script, const std::vector<std::string>& args);
// Writes a zip archive (deflated) of the named files with python3's zipfile.
void MakeZip(const std::string& out, const std::vector<std::pair<std::string, std::string>>& files);

// Button centres of the 800 x 480 layout.
constexpr int kInstallX = 400, kInstallY = 240;
constexpr int kFirmwareX = 400, kFirmwareY = 360;
constexpr int kFpgaX = 400, kFpgaY = 460;
constexpr int kYesX = 335, kYesY = 260;
constexpr int kNoX = 465, kNoY = 260;
constexpr int kOkX = 400, kOkY = 329;
