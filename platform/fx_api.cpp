/*
 * Gives the controller a drive-letter file interface on top of Linux files, with FX status codes
 * in place of errno. A name goes through Resolve, which settles drive, current folder and letter
 * case and mounts a card on demand; calls that change or make something add a check for kept files
 * and for names FAT refuses. An FX_FILE carries the descriptor between calls, and an FX_MEDIA
 * carries the current folder and one folder walk. Free space on the cards comes from a record that
 * a separate process, running BackTsk, rewrites each second.
 */
#include "platform/fx_api.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "core/cmdrun.h"
#include "core/savewatch.h"
#include "platform/fatname.h"
#include "platform/rootpath.h"
#include "platform/rtclock.h"

#ifdef CONTROLLER_HOST
#include "sim/volumes.h"
#endif

// Indexed by drive number: 0 is A, 1 is B, 2 is Z. The card devices stay empty until MountDrive
// finds one; the third volume is not mounted here, just looked for.
MntDriveRec MntDrive[FX_DRIVES] = {
    {"", "/mnt/USB0", 0},
    {"", "/mnt/USB1", 0},
    {"/dev/ubi0_2", "/mnt/cfg", 0},
};
FX_MEDIA Cf_Media{0, nullptr, nullptr, {}, 0, 0, 0, 0, {}};
FX_MEDIA Cf_Media2{1, nullptr, nullptr, {}, 0, 0, 0, 0, {}};
FX_MEDIA Cf_Media3{2, nullptr, nullptr, {}, 0, 0, 0, 0, {}};
// While this is non-zero, MountDrive takes a mounted card as still present without probing it, and
// the free-space call refuses the cards.
volatile u8 FileMutex = 0;

namespace {

// A zeroed itimerval cancels the timer behind SIGALRM. No function here arms it again, so after a
// mount or unmount it stays off until code elsewhere restarts it.
void DisarmSliceTimer() {
  itimerval t{};
  setitimer(ITIMER_REAL, &t, nullptr);
}

// Sets the access (bit 0) and modification (bit 1) times of a descriptor, or of
// a path when bit 4 is set, from the controller's clock rather than the host's.
void set_mtime(int fd, const char* path, int option) {
  u16 rec[7] = {};
  sigset_t block, old;
  // SIGALRM is held off so that its handler cannot run on this thread in the middle of the clock
  // read. The old mask is put back, not just unblocked, in case the caller had it blocked already.
  sigemptyset(&block);
  sigaddset(&block, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  RtcGet(rec);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  std::tm tm{};
  tm.tm_sec = rec[0];
  tm.tm_min = rec[1];
  tm.tm_hour = rec[2];
  tm.tm_mday = rec[3];
  // The record has months 1 to 12 and the full year: 3 and 2024 become 2 and 124.
  tm.tm_mon = rec[4] - 1;
  tm.tm_year = rec[5] - 1900;
  // A negative value lets mktime work out whether daylight saving applies.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = t;
  // UTIME_OMIT leaves that one time as it is. Option 3 sets both on the descriptor; 0x13 sets both
  // by path.
  ts[0].tv_nsec = (option & 1) ? 0 : UTIME_OMIT;
  ts[1].tv_nsec = (option & 2) ? 0 : UTIME_OMIT;
  if (option & 0x10) ::utimensat(AT_FDCWD, path, ts, 0);
  else ::futimens(fd, ts);
}

// "A:" / "B:" / "Z:" in either case; -1 for another letter, -2 when there is none.
int DriveLetter(const char* name) {
  // The first test also keeps an empty string from being read past its terminator.
  if (!name[0] || name[1] != ':') return -2;
  switch (name[0]) {
    case 'A': case 'a': return 0;
    case 'B': case 'b': return 1;
    case 'Z': case 'z': return 2;
    default: return -1;
  }
}

bool HasSeparator(const char* s) { return std::strchr(s, '/') || std::strchr(s, '\\'); }

// A ".." component would leave the volume.
bool ClimbsOut(const std::string& p) {
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    // Whole components are compared, so "a/../b" is caught while "a..b" passes as an ordinary
    // name.
    if (p.compare(i, j - i, "..") == 0 && j - i == 2) return true;
    i = j + 1;
  }
  return false;
}

// Turns a caller's name into a host path. With current folder "data/" on drive 0, "log.txt"
// becomes "/mnt/USB0/data/log.txt" under the run-time root. A name with a separator in it does not
// get the current folder put in front. *out is written only on success.
u32 Resolve(FX_MEDIA* media, const char* name, std::string* out) {
  if (!name) return FX_INVALID_PATH;
  std::string n = name;
  if (!HasSeparator(name) && media) n = std::string(media->currentFolder) + n;
  int drive = DriveLetter(n.c_str());
  if (drive == -1) return FX_MEDIA_NOT_OPEN;
  if (drive >= 0) n.erase(0, 2);
  else drive = media ? static_cast<int>(media->drive) : 0;  // no letter: the media's own drive
  if (drive < 0 || drive >= FX_DRIVES) return FX_MEDIA_NOT_OPEN;
  const char* mp = nullptr;
  // Asking for the mount point also mounts the card if need be, so even a plain lookup can take as
  // long as a mount.
  if (!MountDrive(drive, &mp)) return FX_MEDIA_NOT_OPEN;
  for (char& c : n) {
    if (c == '\\') c = '/';
  }
  std::string path = mp;
  if (n.empty() || n[0] != '/') path += '/';
  path += n;
  // Cut, it would name another file.
  if (path.size() > FX_MAX_PATH - 1) return FX_INVALID_PATH;
  if (ClimbsOut(path)) return FX_INVALID_PATH;
  const std::string mount = Root_Path(mp);
  // Card folders on the host are case-sensitive, the volumes' FAT is not.
  *out = Fat_MatchAnyCase(Root_Path(path), mount.size());
  return FX_SUCCESS;
}

// The name resolved for a write, a removal or a rename: a kept file is refused.
u32 ResolveToChange(FX_MEDIA* media, const char* name, std::string* out) {
  if (const u32 st = Resolve(media, name, out)) return st;
  // The question is put with the resolved host path, so it does not depend on how the caller gave
  // the drive or the folder.
  return Stored_KeptBy(*out) == StoredOwner::None ? FX_SUCCESS : FX_KEPT_FILE;
}

// The name resolved for a call that makes it (a file, a folder, a rename's new name): a
// name the card's volume does not take is refused, never made under another.
u32 ResolveToMake(FX_MEDIA* media, const char* name, std::string* out) {
  // The kept-file answer comes first, so a name failing both checks reports FX_KEPT_FILE.
  if (const u32 st = ResolveToChange(media, name, out)) return st;
  return Fat_TakesHostPath(*out) ? FX_SUCCESS : FX_INVALID_NAME;
}

#ifdef CONTROLLER_HOST
// The simulated card's device node disappears with the card; I/O on it then fails as on the board.
bool DevicePresent(u32 drive) {
  // The third volume is not a removable card, so it counts as present.
  if (drive > 1) return true;
  return ::access(Root_Path(MntDrive[drive].device).c_str(), F_OK) == 0;
}
#endif

// Attributes live in the permission bits: no owner write means read-only, no group execute means
// system. SetAttributes writes the matching modes, so 0774 reads back as neither and 0700 as
// system.
u32 FileAttributes(const struct stat& st) {
  u32 a = 0;
  if (S_ISDIR(st.st_mode)) a |= FX_DIRECTORY;
  if (!(st.st_mode & S_IWUSR)) a |= FX_READ_ONLY;
  if (!(st.st_mode & S_IXGRP)) a |= FX_SYSTEM;
  return a;
}

void FillEntry(const struct stat& st, u32* attributes, u32* size, u32* year, u32* month, u32* day, u32* hour,
               u32* minute, u32* second) {
  std::tm tm{};
  // Times are given as local time, matching set_mtime, which builds them with mktime.
  localtime_r(&st.st_mtime, &tm);
  if (attributes) *attributes = FileAttributes(st);
  if (size) *size = static_cast<u32>(st.st_size);
  if (year) *year = static_cast<u32>(tm.tm_year + 1900);
  if (month) *month = static_cast<u32>(tm.tm_mon + 1);
  if (day) *day = static_cast<u32>(tm.tm_mday);
  if (hour) *hour = static_cast<u32>(tm.tm_hour);
  if (minute) *minute = static_cast<u32>(tm.tm_min);
  if (second) *second = static_cast<u32>(tm.tm_sec);
}

// "/dev/" + the first /sys/block entry containing `key`; "" when there is none.
std::string FindBlock(const char* key) {
  // The result is the bare entry name, such as "mmcblk0"; MountDrive puts "/dev/" and the
  // partition around it. If several match, the folder's own order decides.
  DIR* d = ::opendir(Root_Path("/sys/block").c_str());
  if (!d) return "";
  std::string found;
  while (dirent* e = ::readdir(d)) {
    if (std::strstr(e->d_name, key)) {
      found = e->d_name;
      break;
    }
  }
  ::closedir(d);
  return found;
}

bool Readable(const std::string& targetPath) {
  // Opening the node tests more than its existence: a reader without a medium can have a node that
  // will not open.
  const int fd = ::open(Root_Path(targetPath).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::string FtpGid() {
  if (const group* g = ::getgrnam("ftp")) return std::to_string(g->gr_gid);
  // Without an ftp group the mount option still needs a number, and 0 is root's group.
  return "0";
}

}  // namespace

u32 Fx_ResolvePath(FX_MEDIA* media, const char* name, char* out, size_t outSize) {
  std::string path;
  const u32 st = Resolve(media, name, &path);
  // The copy is cut to outSize. On an error out is left untouched.
  if (st == FX_SUCCESS && out && outSize) std::snprintf(out, outSize, "%s", path.c_str());
  return st;
}

StoredOwner Fx_KeptBy(FX_MEDIA* media, const char* name) {
  std::string path;
  // A name that does not resolve counts as kept by nobody.
  return Resolve(media, name, &path) == FX_SUCCESS ? Stored_KeptBy(path) : StoredOwner::None;
}

// ---------------------------------------------------------------- mounting

int MountDrive(int drive, const char** mountPoint) {
  // Returns 1 when the drive can be used and 0 when not, mounting a card that has turned up since
  // the last call. A card that has gone is unmounted and reported as 0 once; the next call starts
  // a fresh search.
  if (drive < 0 || drive >= FX_DRIVES) return 0;
  MntDriveRec& m = MntDrive[drive];
  // Handed out before any check, so it is set even when the mount then fails.
  if (mountPoint) *mountPoint = m.mountPoint;
  if (drive == 2) return ::access(Root_Path(m.mountPoint).c_str(), F_OK) == 0 ? 1 : 0;
  if (m.mounted) {
    if (FileMutex) return 1;
    struct statvfs sv {};
    // The probe is on the device node, not the mount point: the node goes away with the card,
    // while the mount point folder remains.
    if (::statvfs(Root_Path(m.device).c_str(), &sv) == 0) return 1;
    m.mounted = 0;
    UnmountDrive(m.mountPoint);
    return 0;
  }
  const std::string disk = FindBlock(drive == 0 ? "mmcblk" : "sd");
  if (disk.empty()) return 0;
  // Clears whatever may still sit on the mount point, so that the new mount does not stack on top
  // of it.
  UnmountDrive(m.mountPoint);
  // The first partition is tried before the whole disk: "mmcblk0" gives "/dev/mmcblk0p1" and "sda"
  // gives "/dev/sda1". A card formatted without a partition table has just the disk node.
  std::string device = "/dev/" + disk + (drive == 0 ? "p1" : "1");
  if (!Readable(device)) {
    device = "/dev/" + disk;
    if (!Readable(device)) return 0;
  }
  // A name cut to fit could point at another device, so it is refused.
  if (device.size() >= sizeof m.device) return 0;
  std::snprintf(m.device, sizeof m.device, "%s", device.c_str());
  DisarmSliceTimer();
  // A mount reads the card: a storage wait of the pass, watched as a save is.
  SaveUnderWay storage;
  int rc;
  if (drive == 0) {
    // The FTP server's group may write the card.
    rc = CmdRunner_Run({"mount", "-t", "vfat", "-o", "umask=002,gid=" + FtpGid(), device, m.mountPoint});
  } else {
    rc = CmdRunner_Run({"mount", "-t", "vfat", device, m.mountPoint});
    // Without a type, mount works out the file system itself, so a stick that is not vfat gets a
    // second chance.
    if (rc != 0) rc = CmdRunner_Run({"mount", device, m.mountPoint});
  }
  if (rc != 0) return 0;
  // The outcome is not looked at, so a card that stays read-only still counts as mounted.
  CmdRunner_Run({"mount", "-o", "remount,rw", device, m.mountPoint});
  m.mounted = 1;
  return 1;
}

void UnmountDrive(const char* mountPoint) {
  DisarmSliceTimer();
  SaveUnderWay storage;
  // Also run when nothing is mounted, as before a first mount, so a failure is printed and
  // otherwise ignored.
  if (CmdRunner_Run({"umount", "-f", mountPoint}) != 0) {
    // A command's exit status does not set errno, so perror is given a fixed one.
    errno = EINVAL;
    std::perror("umount2");
  }
}

void Cf_Init() {}

// Answers 3 for a usable drive and 0 for none, the same values Cf_Format uses.
int Cf_Check(int drive) { return MountDrive(drive) ? 3 : 0; }

int Cf_Format(void*, int drive) {
  // Only the two cards can be formatted. 0 means no card, 2 that formatting or the mount after it
  // failed, 3 that the new volume is mounted.
  if (drive < 0 || drive > 1 || !MountDrive(drive)) return 0;
  MntDriveRec& m = MntDrive[drive];
  // Cleared so that the MountDrive call at the end goes through a real mount instead of probing
  // the old one.
  m.mounted = 0;
  UnmountDrive(m.mountPoint);
  ::sleep(2);
  const std::string device = m.device;
  // mkfs.vfat refuses a whole-disk device unless -I is given, and the device may be one when the
  // card has no partition.
  if (CmdRunner_RunToFile({"mkfs.vfat", "-I", device}, "/dev/shm/a") != 0) return 2;
  return MountDrive(drive) ? 3 : 2;
}

// ---------------------------------------------------------------- files
// Each file operation below waits on a volume's storage (the card's, the flash's: on
// the simulated board the host's disk) as a save does, and is watched alike: a pass
// it holds is fed up to the save bound, past which the storage is taken as stuck.

u32 _fxe_file_open(FX_MEDIA* media, FX_FILE* file, const char* name, u32 openType, u32) {
  const SaveUnderWay storage;
  // Reusing a record closes the file it still holds, so a new record must start with open at 0.
  // After a failed open it stays closed.
  if (file->open && file->fd >= 0) ::close(file->fd);
  file->open = 0;
  file->fd = -1;
  std::string path;
  // Reading a kept file is allowed; the other open types are refused for it.
  if (const u32 st = openType == FX_OPEN_FOR_READ ? Resolve(media, name, &path) : ResolveToChange(media, name, &path))
    return st;
  // O_NONBLOCK keeps the open from hanging on something like a FIFO. O_CREAT is absent, so a
  // missing file gives FX_NOT_FOUND.
  int flags = O_NONBLOCK | O_CLOEXEC;
  switch (openType) {
    case FX_OPEN_FOR_READ: flags |= O_RDONLY; break;
    case FX_OPEN_FOR_WRITE: flags |= O_RDWR; break;
    case FX_OPEN_FOR_WRITE_TRUNC: flags |= O_RDWR | O_TRUNC; break;
    // Any other type appends: writes go to the end wherever a seek has put the position.
    default: flags |= O_RDWR | O_APPEND; break;
  }
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) {
    switch (errno) {
      case EFAULT: return FX_INVALID_PATH;
      case ENFILE: case EMFILE: return FX_TOO_MANY_FILES;
      case ENOENT: return FX_NOT_FOUND;
      case EISDIR: return FX_NOT_A_FILE;
      default: return FX_IO_ERROR;
    }
  }
  if (fd == 0) {  // descriptor 0 would read as "none"
    // Asks for the lowest free descriptor from 1 up.
    const int again = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
    ::close(fd);
    if (again < 0) return FX_IO_ERROR;
    fd = again;
  }
  struct stat st {};
  ::fstat(fd, &st);
  // Linux lets a folder be opened read-only, so the open alone does not prove that this is a file.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return FX_NOT_A_FILE;
  }
  file->fd = fd;
  file->open = 1;
  file->size = file->currentSize = static_cast<u64>(st.st_size);
  file->drive = media ? media->drive : 0;
  return FX_SUCCESS;
}

u32 _fxe_file_create(FX_MEDIA* media, const char* name) {
  const SaveUnderWay storage;
  std::string path;
  if (const u32 st = ResolveToMake(media, name, &path)) return st;
  // An existing file is emptied, not refused. The file is closed again at once, and the caller
  // opens it separately.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    switch (errno) {
      case ENOENT: case EFAULT: return FX_INVALID_PATH;
      case ENFILE: case EMFILE: return FX_TOO_MANY_FILES;
      case EISDIR: return FX_NOT_A_FILE;
      case EROFS: return FX_WRITE_PROTECT;
      case ENOSPC: case EDQUOT: return FX_NO_MORE_SPACE;
      default: return FX_IO_ERROR;
    }
  }
  ::close(fd);
  return FX_SUCCESS;
}

u32 _fxe_file_close(FX_FILE* file) {
  const SaveUnderWay storage;
  u32 st = FX_SUCCESS;
  // The record is reset whatever close says, so a second call answers FX_NOT_OPEN and cannot close
  // a descriptor that has since been reused.
  if (file->open && file->fd >= 0 && ::close(file->fd) != 0) st = FX_NOT_OPEN;
  if (!file->open) st = FX_NOT_OPEN;
  file->open = 0;
  file->fd = -1;
  return st;
}

u32 _fxe_file_read(FX_FILE* file, void* buffer, u32 count, u32* actual) {
  const SaveUnderWay storage;
  if (actual) *actual = 0;
  if (!file->open || file->fd < 0) return FX_NOT_OPEN;
#ifdef CONTROLLER_HOST
  if (!DevicePresent(file->drive)) return FX_IO_ERROR;
#endif
  const ssize_t n = ::read(file->fd, buffer, count);
  if (n < 0) return errno == EBADF ? FX_NOT_OPEN : errno == EISDIR ? FX_NOT_A_FILE : FX_IO_ERROR;
  if (actual) *actual = static_cast<u32>(n);
  // Fewer bytes than asked is still a success, with the number in actual. No bytes means the end
  // of the file, and a count of 0 gives that answer too.
  return n == 0 ? FX_END_OF_FILE : FX_SUCCESS;
}

u32 _fxe_file_write(FX_FILE* file, const void* buffer, u32 count) {
  const SaveUnderWay storage;
  if (!file->open || file->fd < 0) return FX_NOT_OPEN;
#ifdef CONTROLLER_HOST
  if (!DevicePresent(file->drive)) return FX_IO_ERROR;
  // The card's own capacity is simulated, so the host's disk would not run full at the right
  // point; the whole count must fit before anything is written.
  if (file->drive < 2 && !SimVolume_Fits(MntDrive[file->drive].device, count)) return FX_NO_MORE_SPACE;
#endif
  // All of it or an error: a short write (a full volume) is not success.
  const u8* p = static_cast<const u8*>(buffer);
  u32 left = count;
  while (left > 0) {
    // If 100 bytes are asked for and 60 go out, the next turn writes the remaining 40. An error at
    // that point leaves the first 60 in the file.
    const ssize_t n = ::write(file->fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      switch (errno) {
        case EBADF: return FX_NOT_OPEN;
        case EISDIR: return FX_NOT_A_FILE;
        case ENOSPC: case EDQUOT: case EFBIG: return FX_NO_MORE_SPACE;
        default: return FX_IO_ERROR;
      }
    }
    // Without this a write that makes no progress would loop forever.
    if (n == 0) return FX_IO_ERROR;
    p += n;
    left -= static_cast<u32>(n);
  }
  struct stat st {};
  // Read back rather than added up, because a write inside the file does not make it longer.
  if (::fstat(file->fd, &st) == 0) file->size = file->currentSize = static_cast<u64>(st.st_size);
  // The write has just stamped the file with the system time; this replaces it with the
  // controller's clock.
  set_mtime(file->fd, nullptr, 3);
  return FX_SUCCESS;
}

u32 _fxe_file_seek(FX_FILE* file, u32 offset) { return _fxe_file_relative_seek(file, offset, FX_SEEK_BEGIN); }

u32 _fxe_file_relative_seek(FX_FILE* file, u32 offset, u32 from) {
  if (!file->open || file->fd < 0) return FX_NOT_OPEN;
  off_t r;
  // From the end the offset counts backwards, so 10 means ten bytes before the end. A value that
  // is neither begin nor end moves forwards from the current position. Going before the start
  // fails with FX_IO_ERROR.
  if (from == FX_SEEK_BEGIN) r = ::lseek(file->fd, static_cast<off_t>(offset), SEEK_SET);
  else if (from == FX_SEEK_END) r = ::lseek(file->fd, -static_cast<off_t>(offset), SEEK_END);
  else r = ::lseek(file->fd, static_cast<off_t>(offset), SEEK_CUR);
  if (r < 0) return errno == EBADF ? FX_NOT_OPEN : FX_IO_ERROR;
  return FX_SUCCESS;
}

u32 _fxe_file_truncate(FX_FILE* file, u32 length) {
  const SaveUnderWay storage;
  if (!file->open || file->fd < 0) return FX_NOT_OPEN;
  // A length beyond the end extends the file with zeros. The position does not move, so seek
  // before the next plain write.
  if (::ftruncate(file->fd, static_cast<off_t>(length)) != 0) return errno == EBADF ? FX_NOT_OPEN : FX_IO_ERROR;
  file->size = file->currentSize = length;
  return FX_SUCCESS;
}

u32 _fxe_file_delete(FX_MEDIA* media, const char* name) {
  const SaveUnderWay storage;
  std::string path;
  if (const u32 st = ResolveToChange(media, name, &path)) return st;
  if (::unlink(path.c_str()) == 0) return FX_SUCCESS;
  switch (errno) {
    case EFAULT: return FX_INVALID_PATH;
    case ENOENT: return FX_NOT_FOUND;
    case EISDIR: case EPERM: return FX_NOT_A_FILE;  // Linux answers EISDIR or EPERM for a folder
    case EBUSY: case ETXTBSY: return FX_IO_ERROR;
    default: return FX_IO_ERROR;
  }
}

u32 _fxe_file_rename(FX_MEDIA* media, const char* oldName, const char* newName) {
  const SaveUnderWay storage;
  std::string from, to;
  if (const u32 st = ResolveToChange(media, oldName, &from)) return st;
  if (const u32 st = ResolveToMake(media, newName, &to)) return st;
  // Opened only to prove that the old name exists and can be read.
  const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FX_INVALID_PATH;
  ::close(fd);
  // rename would silently replace an existing file, so the new name must be free. The case search
  // applies to it as well: renaming "a.txt" to "A.TXT" finds the old file and answers
  // FX_ALREADY_CREATED.
  if (::access(to.c_str(), F_OK) == 0) return FX_ALREADY_CREATED;
  if (::rename(from.c_str(), to.c_str()) != 0) return (errno == EEXIST || errno == ENOTEMPTY) ? FX_DIR_NOT_EMPTY : FX_IO_ERROR;
  set_mtime(-1, to.c_str(), 0x13);
  return FX_SUCCESS;
}

u32 _fxe_directory_rename(FX_MEDIA* media, const char* oldName, const char* newName) {
  const SaveUnderWay storage;
  std::string from, to;
  if (const u32 st = ResolveToChange(media, oldName, &from)) return st;
  if (const u32 st = ResolveToMake(media, newName, &to)) return st;
  // There is no check for an existing target here: an empty folder of the new name is replaced,
  // and a filled one gives FX_DIR_NOT_EMPTY.
  if (::rename(from.c_str(), to.c_str()) == 0) return FX_SUCCESS;
  if (errno == EEXIST || errno == ENOTEMPTY) return FX_DIR_NOT_EMPTY;
  return errno == ENOENT ? FX_NOT_FOUND : FX_IO_ERROR;
}

u32 _fxe_directory_create(FX_MEDIA* media, const char* name) {
  const SaveUnderWay storage;
  std::string path;
  if (const u32 st = ResolveToMake(media, name, &path)) return st;  // a folder would take a kept file's place
  // Makes the last component only; its parent must already be there.
  if (::mkdir(path.c_str(), 0775) == 0 || errno == EINTR) return FX_SUCCESS;
  switch (errno) {
    case EEXIST: return FX_ALREADY_CREATED;
    case EFAULT: case ENOENT: return FX_INVALID_PATH;  // a missing parent is a bad path
    case EROFS: return FX_WRITE_PROTECT;
    case ENOSPC: case EDQUOT: return FX_NO_MORE_SPACE;
    default: return FX_IO_ERROR;
  }
}

u32 _fxe_directory_delete(FX_MEDIA* media, const char* name) {
  const SaveUnderWay storage;
  std::string path;
  // No kept-file check is needed, since rmdir removes nothing but an empty folder.
  if (const u32 st = Resolve(media, name, &path)) return st;
  if (::rmdir(path.c_str()) == 0) return FX_SUCCESS;
  switch (errno) {
    case ENOTEMPTY: case EEXIST: return FX_DIR_NOT_EMPTY;
    case EFAULT: return FX_INVALID_PATH;
    case EROFS: return FX_WRITE_PROTECT;
    case ENOTDIR: return FX_NOT_DIRECTORY;
    case ENOENT: return FX_NOT_FOUND;
    default: return FX_IO_ERROR;
  }
}

u32 _fxe_directory_name_test(FX_MEDIA* media, const char* name) {
  const SaveUnderWay storage;
  std::string path;
  if (const u32 st = Resolve(media, name, &path)) return st;
  // Opening the folder proves in one step that the name exists, is a folder and can be listed.
  DIR* d = ::opendir(path.c_str());
  if (d) {
    ::closedir(d);
    return FX_SUCCESS;
  }
  return errno == ENOENT ? FX_NOT_FOUND : errno == ENOTDIR ? FX_NOT_DIRECTORY : FX_IO_ERROR;
}

u32 _fxe_file_attributes_read(FX_MEDIA* media, const char* name, u32* attributes) {
  const SaveUnderWay storage;
  std::string path;
  if (const u32 st = Resolve(media, name, &path)) return st;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FX_INVALID_PATH;
  // For a folder the attributes are still filled in, although the status is FX_NOT_A_FILE.
  if (attributes) *attributes = FileAttributes(st);
  return S_ISDIR(st.st_mode) ? FX_NOT_A_FILE : FX_SUCCESS;
}

u32 _fxe_directory_attributes_read(FX_MEDIA* media, const char* name, u32* attributes) {
  const SaveUnderWay storage;
  std::string path;
  if (const u32 st = Resolve(media, name, &path)) return st;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FX_INVALID_PATH;
  if (attributes) *attributes = FileAttributes(st);
  return FX_SUCCESS;
}

namespace {
u32 SetAttributes(FX_MEDIA* media, const char* name, u32 attributes, bool folder) {
  const SaveUnderWay storage;
  std::string path;
  if (const u32 st = ResolveToChange(media, name, &path)) return st;
  mode_t mode = (attributes & FX_READ_ONLY) ? 0444 : 0774;
  // System overrides read-only when both are asked for, so the mode is 0700.
  if (attributes & FX_SYSTEM) mode = 0700;
  if (::chmod(path.c_str(), mode) == 0) return FX_SUCCESS;
  if (folder && errno == ENOENT) return FX_INVALID_PATH;
  if (folder && errno == ENOTDIR) return FX_NOT_DIRECTORY;
  return FX_INVALID_ATTR;
}
}  // namespace

u32 _fxe_file_attributes_set(FX_MEDIA* media, const char* name, u32 attributes) {
  return SetAttributes(media, name, attributes, false);
}

u32 _fxe_directory_attributes_set(FX_MEDIA* media, const char* name, u32 attributes) {
  return SetAttributes(media, name, attributes, true);
}

// ---------------------------------------------------------------- folder walks

u32 _fxe_directory_first_full_entry_find(FX_MEDIA* media, char* name, u32* attributes, u32* size, u32* year,
                                         u32* month, u32* day, u32* hour, u32* minute, u32* second) {
  const SaveUnderWay storage;
  std::string path;
  // The current folder is held as "data/" with its separator, so Resolve does not put it in front
  // a second time. When it is empty the walk covers the volume's root.
  if (const u32 st = Resolve(media, media->currentFolder[0] ? media->currentFolder : "/", &path)) return st;
  // A media has one walk at a time, so starting another ends the one before.
  if (media->openFolder) ::closedir(media->openFolder);
  media->openFolder = ::opendir(path.c_str());
  if (!media->openFolder) return errno == ENOENT ? FX_NOT_FOUND : errno == ENOTDIR ? FX_NOT_DIRECTORY : FX_IO_ERROR;
  // Entries come back as bare names, so the folder's path is kept for the stat of each one.
  std::snprintf(media->openFolderPath, sizeof media->openFolderPath, "%s", path.c_str());
  return _fxe_directory_next_full_entry_find(media, name, attributes, size, year, month, day, hour, minute, second);
}

u32 _fxe_directory_next_full_entry_find(FX_MEDIA* media, char* name, u32* attributes, u32* size, u32* year,
                                        u32* month, u32* day, u32* hour, u32* minute, u32* second) {
  const SaveUnderWay storage;
  if (!media->openFolder) return FX_NOT_DIRECTORY;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it must
  // be cleared first.
  errno = 0;
  dirent* e = ::readdir(media->openFolder);
  if (!e) {
    const bool bad = errno == EBADF;
    ::closedir(media->openFolder);
    media->openFolder = nullptr;
    return bad ? FX_NOT_DIRECTORY : FX_NO_MORE_ENTRIES;
  }
  const std::string full = std::string(media->openFolderPath) + "/" + e->d_name;
  // The root's length is added so that the limit applies to the path as the target sees it.
  if (full.size() >= FX_MAX_PATH + static_cast<size_t>(Root_Dir().size())) return FX_INVALID_PATH;
  // The caller's buffer must hold 256 bytes. The "." and ".." entries are returned like others.
  if (name) std::snprintf(name, 256, "%s", e->d_name);
  struct stat st {};
  // If the entry cannot be examined, the name is still returned as a success and the other outputs
  // keep their old values.
  if (::stat(full.c_str(), &st) == 0) FillEntry(st, attributes, size, year, month, day, hour, minute, second);
  return FX_SUCCESS;
}

u32 _fxe_directory_information_get(FX_MEDIA* media, const char* name, u32* attributes, u32* size, u32* year,
                                   u32* month, u32* day, u32* hour, u32* minute, u32* second) {
  const SaveUnderWay storage;
  std::string path;
  if (const u32 st = Resolve(media, name, &path)) return st;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FX_NOT_FOUND;
  FillEntry(st, attributes, size, year, month, day, hour, minute, second);
  return FX_SUCCESS;
}

u32 _fxe_directory_local_path_set(FX_MEDIA* media, FX_LOCAL_PATH* record, const char* path) {
  std::string p = path ? path : "";
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  std::string folder;
  // The folder is stored without a leading separator and with one at the end. From "data/", "log"
  // gives "data/log/", while "A:\log" gives "log/". The letter is dropped and the media's drive
  // stays the same. "/" leads to the root, but an empty path keeps the current folder. Whether the
  // folder exists is not checked.
  if (!p.empty() && (p[0] == '/' || DriveLetter(p.c_str()) != -2)) {
    if (DriveLetter(p.c_str()) != -2) p.erase(0, 2);
    while (!p.empty() && p[0] == '/') p.erase(0, 1);  // relative to the mount point
    folder = p;
  } else {
    folder = std::string(media->currentFolder) + p;
  }
  if (!folder.empty() && folder.back() != '/') folder += '/';
  if (folder.size() > FX_MAX_PATH) return FX_INVALID_PATH;  // would not fit the current folder
  std::snprintf(media->currentFolder, sizeof media->currentFolder, "%s", folder.c_str());
  if (record) {
    std::snprintf(record->folder, sizeof record->folder, "%s", folder.c_str());
    media->savedPath = record;
  }
  return FX_SUCCESS;
}

u32 _fxe_directory_local_path_restore(FX_MEDIA* media, FX_LOCAL_PATH* record) {
  // Without a record the current folder goes back to the volume's root.
  const char* folder = record ? record->folder : "";
  const size_t len = strnlen(folder, sizeof media->currentFolder - 1);
  std::memcpy(media->currentFolder, folder, len);  // a record holds at most one current folder
  media->currentFolder[len] = 0;
  media->savedPath = record;
  return FX_SUCCESS;
}

u32 _fxe_directory_local_path_get(FX_MEDIA* media, char** out) {
  // Points into the media itself, so the text changes with the next path set or restore.
  if (out) *out = media->currentFolder;
  return FX_SUCCESS;
}

// Writes go straight to the kernel and no buffer is kept here, so nothing is left to push out. It
// does not wait for the storage.
u32 _fxe_media_flush(FX_MEDIA*) { return FX_SUCCESS; }

u32 _fxe_media_space_available(FX_MEDIA* media, u32* freeKb) {
  const SaveUnderWay storage;
  const u32 drive = media->drive;
  if (drive >= FX_DRIVES || !MountDrive(static_cast<int>(drive))) return FX_MEDIA_NOT_OPEN;
  u32 words[3] = {};
  if (drive == 2) {
    // The publisher has no record for the flash volume: ask the volume itself.
    struct statvfs sv {};
    if (::statvfs(Root_Path("/mnt/cfg").c_str(), &sv) != 0) return FX_IO_ERROR;
    words[0] = static_cast<u32>(sv.f_bfree);
    words[1] = static_cast<u32>(sv.f_blocks);
    words[2] = static_cast<u32>(sv.f_bsize);
  } else {
    if (FileMutex) return FX_IO_ERROR;
    const int fd = ::open(Root_Path("/dev/shm/read.dat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return FX_IO_ERROR;
    u8 raw[24] = {};
    const ssize_t n = ::read(fd, raw, sizeof raw);
    ::close(fd);
    // The record is six words: the first three for drive 0, the next three for drive 1. Each group
    // holds free blocks, total blocks and block size in bytes.
    const size_t need = drive == 1 ? 24 : 12;
    if (n < static_cast<ssize_t>(need)) return FX_IO_ERROR;
    std::memcpy(words, raw + (drive == 1 ? 12 : 0), 12);
  }
  media->blockSizeKb = words[2] / 1024;
  media->totalBlocks = words[1];
  media->multiplier = 1;
  // With 4096-byte blocks the size is 4 KB, so 1000 free blocks give 4000.
  if (freeKb) *freeKb = words[0] * media->blockSizeKb;
  return words[1] == 0 ? FX_IO_ERROR : FX_SUCCESS;
}

u64 fx_directory_size_get_recursive(void*, const char* path, int recurse) {
  const std::string host = Root_Path(path);
  DIR* d = ::opendir(host.c_str());
  if (!d) return 0;
  u64 total = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    const std::string child = std::string(path) + "/" + e->d_name;
    struct stat st {};
    // lstat does not follow links, so a link back to a parent folder cannot make the walk endless.
    if (::lstat(Root_Path(child).c_str(), &st) != 0) continue;
    // Folders whose name begins with a dot are not entered, though files named that way are
    // counted. With recurse at 0 only the folder's own files are added.
    if (S_ISREG(st.st_mode)) total += static_cast<u64>(st.st_size);
    else if (S_ISDIR(st.st_mode) && recurse && e->d_name[0] != '.') total += fx_directory_size_get_recursive(nullptr, child.c_str(), 1);
  }
  ::closedir(d);
  return total;
}

// ---------------------------------------------------------------- free-space publisher

void BackTsk_Publish() {
  struct statvfs a {}, b {};
  // If the first volume cannot be examined, the old record stays as it was.
  if (::statvfs(Root_Path("/mnt/USB0").c_str(), &a) != 0) return;
  const bool second = ::statvfs(Root_Path("/mnt/USB1").c_str(), &b) == 0;
#ifdef CONTROLLER_HOST
  // A simulated card with a capacity of its own reports that size.
  SimVolume_AdjustSpace(0, &a);
  if (second) SimVolume_AdjustSpace(1, &b);
#endif
  // The record keeps its six words without a second volume; the first one's numbers fill that
  // place.
  if (!second) b = a;
  const u32 words[6] = {static_cast<u32>(a.f_bfree), static_cast<u32>(a.f_blocks), static_cast<u32>(a.f_bsize),
                        static_cast<u32>(b.f_bfree), static_cast<u32>(b.f_blocks), static_cast<u32>(b.f_bsize)};
  // Written beside and renamed over the record: a reader finds the old record or
  // the new one, never the emptied file between a truncation and its write (a
  // failed free-space answer made the card manager stop the web server).
  const std::string path = Root_Path("/dev/shm/read.dat"), next = path + ".new";
  const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const ssize_t n = ::write(fd, words, sizeof words);  // host order, read back on the same machine
  ::close(fd);
  // A partly written record is left under its temporary name and does not replace the good one.
  if (n == static_cast<ssize_t>(sizeof words)) ::rename(next.c_str(), path.c_str());
}

void BackTsk() {
  // Meant to run in a child process, as it does not return. When the parent ends, the kernel gives
  // the child another parent, so a changed id shows that the controller is gone.
  const pid_t parent = ::getppid();
  for (;;) {
    BackTsk_Publish();
    ::sleep(1);
    // _exit skips the exit handlers and output buffers inherited from the controller, which are
    // not this process's to run.
    if (::getppid() != parent) ::_exit(0);  // the controller has gone
  }
}
