// The Ethernet step: address upkeep, link debounce, the protocol set of each IP
// instance, the master shell script's network commands and FTP user files, the
// status registers and the protocol restart requests.
#include "comm/enet/enet.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "comm/enet.h"
#include "comm/enet/dpr.h"
#include "core/main.h"
#include "core/plc_regs.h"
#include "core/savewatch.h"
#include "datalog/scan.h"
#include "platform/hostport.h"
#include "platform/iobatch.h"
#include "platform/rootpath.h"
#include "platform/rtclock.h"
#include "platform/tx_api.h"

NX_IP Enet_IpInstance[ENET_INSTANCES];
NX_PACKET_POOL EnetPacketPoolCtrl;
// Number of instances the step walks: 2 for the wired ports alone, 4 with the wireless pair, which
// occupies indexes 2 and 3.
u32 EnetPortScan = 0;
u32 EnetIpAddress[ENET_INSTANCES], EnetNetMask[ENET_INSTANCES], EnetGateway[ENET_INSTANCES], EnetDns[ENET_INSTANCES];
u32* EnetIpAddressAddr = EnetIpAddress;
u8 Enet_LinkUp[ENET_INSTANCES];
// Time at which the link was first seen up, 0 while no debounce runs. A clock reading of 0 is
// therefore stored as 1.
u32 EnetLinkUpTimer[ENET_INSTANCES];
// Set once the address has been applied for a link that is down, so that it is not applied again
// on every pass; SetIfDiffers clears it when it next changes the address.
u8 clearIpFlag[ENET_INSTANCES];
u8 MasterRestartOn = 0, IpAddr0Change = 0, IpAddr1Change = 0, IpAddr2Change = 0, IpAddr3Change = 0;
u32 NTP_LastSysSec = 0;
u8 srtpInitCalled[ENET_INSTANCES], eipInitCalled[2];
// prot_run_bit names the restart request being served over several passes: 0 none, 4 and 128 FTP
// of ports 0 and 1, 8 the web server, 16 e-mail. reset_flg marks that such a restart has got past
// its first stage.
u16 prot_run_bit = 0, reset_flg = 0;
// The packet counts last seen and the times at which they changed; StatusWord derives its two
// activity bits from them.
u32 tx_packets[ENET_INSTANCES], rx_packets[ENET_INSTANCES], tx_time[ENET_INSTANCES], rx_time[ENET_INSTANCES];

namespace {

constexpr u32 kPoolBytes = 312800, kPayload = 1520;
alignas(8) u8 EnetPacketPool[kPoolBytes];
alignas(8) u8 EnetArpCache[13248];
u8 g_initialised = 0;
u8 g_dhcpAddressed[ENET_INSTANCES];
// The DNS address last passed to the script. It starts at 0, so an unset DNS server sends no
// command at start-up.
u32 g_lastDns[ENET_INSTANCES];
u32 (*g_clock)() = _tx_time_get;
// The Ethernet step reads the clock and the port offset once: every protocol of
// the step and the poller's callbacks after them take the step's (kept while the
// step runs, per thread: the web thread asks for ports of its own).
struct Step {
  bool in;
  u32 now;
  long portOffset;  // -1 not read yet in this step
};
thread_local Step g_step{};

// The step's clock and port offset for its length; a nested step (a slice) takes its own.
struct StepScope {
  // The enclosing step, put back on destruction. After the outermost one `in` is false again and
  // Enet_Now reads the clock itself.
  Step was;
  StepScope() : was(g_step) { g_step = Step{true, g_clock(), -1}; }
  ~StepScope() { g_step = was; }
  StepScope(const StepScope&) = delete;
  StepScope& operator=(const StepScope&) = delete;
};

const char* const kIfNames[ENET_INSTANCES] = {"eth0", "eth1", "mlan0", "uap0"};
constexpr u32 kDefaultAddr = 0xC0A8FE80u;  // 192.168.254.128

// The flag has to be 0 here, against what its name suggests, and the pipe's write end must be an
// open descriptor.
bool MasterRuns() { return MasterFilePresent == 0 && MasterScriptPipefd[1] >= 0; }

// Mode 0 leaves out both wireless instances, mode 1 leaves out 2 and runs 3, mode 2 runs 2 and
// leaves out 3.
bool Skipped(u32 i) {
  const u8 mode = wifiCntFlw.mode;
  if (i == 2) return mode == 0 || mode == 1;
  if (i == 3) return mode == 0 || mode == 2;
  return false;
}

bool HasConfig(u32 i) { return !(Dpr_Configuration[i].AddressFlags & AF_NOCONFIG); }

// Register numbers below 1024 are dropped, so a configured 0 writes nothing.
void WriteReg32(u32 reg, u32 v) {
  if (reg >= 1024) Dpr_Set_Dw_Data(reg, v);
}

// FTP user files and main_conf, rebuilt for every instance after a configuration change.
// A user name or password goes into "name:password" lines: one holding ':' or a
// control character (a line break among them) would add or split a record.
bool FtpFieldOk(const char* text) {
  // Read as unsigned bytes: with a signed char, the bytes from 0x80 up of a UTF-8 name would be
  // negative and be refused as control characters.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
    if (*p == ':' || *p < 0x20 || *p == 0x7F) return false;
  return true;
}

// The password file is readable by its owner only, whatever mode it had.
FILE* OpenPasswordFile(const std::string& path) {
  // The mode passed to open() counts only for a file it creates. One that already exists keeps its
  // own, hence the fchmod that follows.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  ::fchmod(fd, 0600);
  // A failed fdopen leaves the descriptor with the caller, so it is closed here; after success the
  // caller's fclose closes it.
  FILE* f = ::fdopen(fd, "w");
  if (!f) ::close(fd);
  return f;
}

// Instance 0 deletes and recreates main_conf and the others append to it, so the loop has to start
// at 0 or lines of the previous configuration would stay. An instance whose open fails adds no
// lines, and its FTP files are left as they were.
void WriteMainConf() {
  const SaveUnderWay storage;  // the services' files: storage waits of the pass, watched as a save is
  const std::string mainConf = Root_Path("/opt/varnel/main_conf");
  for (u32 i = 0; i < ENET_INSTANCES; ++i) {
    // The FTP files count from 1 while the lines in main_conf count from 0: instance 0 has
    // newpwdfile1 and the line "ftp0".
    const u32 n = i + 1;
    int fd;
    if (i == 0) {
      ::unlink(mainConf.c_str());
      fd = ::open(mainConf.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
    } else {
      fd = ::open(mainConf.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    }
    if (fd < 0) {
      std::perror("main_conf_fd_int - errono");
      continue;
    }
    if (::lseek(fd, 0, SEEK_END) < 0) {
      if (errno == EAGAIN)
        std::printf("main_conf_fd_int - Seek would block, as expected in non-blocking mode.\n");
      else
        std::perror("main_conf_fd_int - Error seeking in file");
    }
    const PortConfig& c = Dpr_Configuration[i];
    const std::string pwd = Root_Path("/opt/varnel/ftp/newpwdfile") + std::to_string(n);
    const std::string chroot = Root_Path("/opt/varnel/ftp/newvsftpd.chroot_list") + std::to_string(n);
    char line[160];
    if (c.ServiceFlags & SVC_FTP) {
      FILE* fp = OpenPasswordFile(pwd);
      FILE* fc = std::fopen(chroot.c_str(), "w");
      // The ftp line is written only when at least one user was accepted; a port with FTP enabled
      // but no usable user gets empty user files and no line.
      bool any = false;
      for (const TextEntry& u : c.FtpUser) {
        if (!u.text[0][0] || !u.text[1][0]) continue;
        if (!FtpFieldOk(u.text[0]) || !FtpFieldOk(u.text[1])) {
          std::fprintf(stderr, "FTP user %u of port %u refused: ':' or a control character\n",
                       static_cast<unsigned>(&u - c.FtpUser), static_cast<unsigned>(n));
          continue;
        }
        if (fp) std::fprintf(fp, "%s:%s\n", u.text[0], u.text[1]);
        // Rights 0 is written as 1 and any other value as 0: user "op" with rights 0 gives "op:1".
        if (fc) std::fprintf(fc, "%s:%d\n", u.text[0], u.rights == 0 ? 1 : 0);
        any = true;
      }
      if (fp) std::fclose(fp);
      if (fc) std::fclose(fc);
      if (any) {
        const int k = std::snprintf(line, sizeof line, "ftp%lu\n", static_cast<unsigned long>(i));
        if (::write(fd, line, static_cast<size_t>(k)) < 0) std::perror("write");
      }
    } else {
      ::unlink(pwd.c_str());
      ::unlink(chroot.c_str());
    }
    // NTP_Enabled is one flag for the controller, so the line is added for each instance whose
    // main_conf could be opened, whatever that port's own services are.
    if (NTP_Enabled == 1) {
      const int k = std::snprintf(line, sizeof line, "ntp%lu\n", static_cast<unsigned long>(i));
      if (::write(fd, line, static_cast<size_t>(k)) < 0) std::perror("write");
    }
    ::close(fd);
  }
}

// Applies a new configuration. The order matters: the script stops its services before the
// configuration and their files change, and is told to start them only when main_conf is complete.
// MasterRestartOn then makes ScriptRestarts sit out this pass, as everything has just been
// restarted.
void ConfigChange() {
  if (MasterRuns()) Enet_MasterWrite("stopall\n", true);
  NTP_Enabled = 0;
  MasterRestartOn = 1;
  Dpr_Config();
  if (MasterRuns()) {
    {
      const SaveUnderWay storage;  // a storage wait of the pass, watched as a save is
      ::mkdir(Root_Path("/opt/varnel/ftp").c_str(), 0755);
    }
    // The script reads the file once told: written and closed is enough (a sync() on
    // the main pass would wait for every dirty page of the machine).
    WriteMainConf();
    Enet_MasterWrite("startall\n", true);
  }
  for (u32 i = 0; i < EnetPortScan; ++i) {
    Srtp_DeInit(i);
    if ((Dpr_Configuration[i].ServiceFlags & SVC_SRTP) && !srtpInitCalled[i]) {
      srtpInitCalled[i] = 1;
      Srtp_Init(i, &EnetPacketPoolCtrl);
    }
    // EtherNet/IP exists on the two wired instances only; eipInitCalled has two entries, so this
    // bound also protects the index.
    if (i < 2) {
      Eip_DeInit(i);
      if ((Dpr_Configuration[i].ServiceFlags & SVC_EIP) && !eipInitCalled[i]) {
        eipInitCalled[i] = 1;
        Eip_Init(i, &EnetPacketPoolCtrl);
      }
    }
    Egd_Config(i);
    Modbus_Stop(i);
  }
  bool ownHttp = false;
  for (u32 i = 0; i < ENET_INSTANCES; ++i) ownHttp = ownHttp || (Dpr_Configuration[i].ServiceFlags & SVC_HTTP);
  // HTTP goes to the controller's own server: a running web HMI server is asked to
  // stop first; one the download already stopped hands it over just the same (it
  // would otherwise keep HTTP with no server on the port). Its port is taken once
  // it is free: the own server listens again on every poll until then.
  if (ownHttp && !ToviaFtping) {
    if (__atomic_load_n(&ToviaServerState, __ATOMIC_ACQUIRE) != 1) {
      __atomic_store_n(&ToviaServerState, 0, __ATOMIC_RELEASE);
      // Waits for state 1 in at most 200 sleeps of 1 ms, so the main pass is held for roughly 0.2
      // s. A download that begins, or a server thread that does not exist, ends the wait early.
      // HTTP is handed over afterwards even if state 1 was not reached.
      for (int k = 0; k < 200 && !ToviaFtping && __atomic_load_n(&ToviaThreadCreated, __ATOMIC_ACQUIRE) &&
                      __atomic_load_n(&ToviaServerState, __ATOMIC_ACQUIRE) != 1;
           ++k)
        ::usleep(1000);
    }
    ToviaHttp = 0;
  }
}

// Loads the wanted address of a wired port, prepares the interface for a lost link or for DHCP,
// and runs the DHCP client. `linkUp` is the raw link state, not the debounced one. A fixed address
// on a live link is applied by SetIfDiffers later in the pass.
void Addresses(u32 i, bool linkUp) {
  NX_IP* ip = &Enet_IpInstance[i];
  PortConfig& c = Dpr_Configuration[i];
  EnetGetIpAddress(i);
  // Read after EnetGetIpAddress, which turns DhcpOn off when an address item comes from a
  // register.
  bool dhcpOn = c.DhcpOn != 0;
  if (!linkUp) {
    if (!clearIpFlag[i]) {
      _nx_ip_address_set(ip, EnetIpAddress[i] ? EnetIpAddress[i] : kDefaultAddr, EnetNetMask[i]);
      clearIpFlag[i] = 1;
    }
    dhcpOn = false;
  } else if (dhcpOn) {
    // Done once when DHCP takes over: the interface is emptied so that no old address stays in
    // use. The zeroed EnetIpAddress also makes Protocols return at once in this pass. The flag is
    // cleared when the link is up with DHCP off.
    if (!g_dhcpAddressed[i]) {
      _nx_ip_address_set(ip, kDefaultAddr, 0xFFFFFF00u);
      _nx_ip_address_set(ip, 0, 0);
      EnetIpAddress[i] = EnetNetMask[i] = 0;
      g_dhcpAddressed[i] = 1;
    }
  } else {
    g_dhcpAddressed[i] = 0;
  }
  dhcpScan(dhcpOn ? 1 : 0, i);
}

// Brings the interface in line with EnetIpAddress and EnetNetMask, and does nothing when they
// already agree. A change on port 0 or 1 raises the flag from which ScriptRestarts restarts that
// port's services.
void SetIfDiffers(u32 i) {
  NX_IP* ip = &Enet_IpInstance[i];
  u32 addr = 0, mask = 0;
  _nx_ip_address_get(ip, &addr, &mask);
  if (addr == EnetIpAddress[i] && mask == EnetNetMask[i]) return;
  const u32 st = _nx_ip_address_set(ip, EnetIpAddress[i], EnetNetMask[i]);
  // On other errors the globals go back to what the interface really has. The configuration keeps
  // the wanted pair, so the next pass loads it again and retries.
  if (st != NX_SUCCESS && st != NX_IP_ADDRESS_ERROR) {
    EnetIpAddress[i] = addr;
    EnetNetMask[i] = mask;
  }
  clearIpFlag[i] = 0;
  if (i == 0) {
    IpAddr0Change = 1;
    ToviaUpdateNewIp = 1;
  } else if (i == 1) {
    IpAddr1Change = 1;
  }
}

void Dns(u32 i) {
  // Without the script nothing is recorded as sent, so the command goes out as soon as the script
  // runs.
  if (EnetDns[i] == g_lastDns[i] || !MasterRuns()) return;
  const u32 d = EnetDns[i];
  char line[64];
  std::snprintf(line, sizeof line, "dnsSet_%d_%ld_%d.%d.%d.%d\n", 4, static_cast<long>(i), (d >> 24) & 255,
                (d >> 16) & 255, (d >> 8) & 255, d & 255);
  Enet_MasterWrite(line, true);
  g_lastDns[i] = d;
}

// Polls the protocols of one port; a port without configuration or without an address is left out
// altogether.
void Protocols(u32 i, u8 sliced) {
  const PortConfig& c = Dpr_Configuration[i];
  if (!HasConfig(i) || EnetIpAddress[i] == 0) return;
  if (c.ServiceFlags & SVC_PING) {
    const u32 target = c.PingTargetReg ? Dpr_Get_Dw_Data(c.PingTargetReg) : 0;
    const u32 r = Ping_Scan(target, c.PingTimeout, i);
    if (c.PingResultReg) Dpr_Set_Dw_Data(c.PingResultReg, r);
  } else {
    // Ping is still scanned with target 0 when its service is off, instead of being skipped.
    Ping_Scan(0, 0, i);
  }
  Egd_Scan(i);
  Modbus_Scan(i);
  Srtp_Scan(i);
  Http_Scan(i);
  Eip_Scan(i);
  EtnVComm_Scan(i);
  // The e-mail client is tied to port 0, where sliced passes leave it out, and to instance 2 in
  // wireless mode 2, where it runs in sliced passes too.
  if ((sliced == 0 && i == 0) || (i == 2 && wifiCntFlw.mode == 2)) EtnEmailScan(1);
  Ascii_Scan(i);
  EtnIo_Scan(i);
  // The answers these polls queued (a read's, taken by the last poller) leave now
  // together, not after the other ports' polls and the poller's look.
  IoBatch_Submit();
}

// Restarts the script's services of ports whose address changed, at most one case per call. A
// change waits for the debounced link. If both wired ports changed, nothing is sent until both
// links are up, and the wireless case is not reached meanwhile.
void ScriptRestarts() {
  if (!MasterRuns()) return;
  if (MasterRestartOn) {
    MasterRestartOn = 0;
    // The change flags are kept, so an address change noticed in this pass is handled in the next
    // one.
    return;
  }
  if (IpAddr0Change && IpAddr1Change) {
    if (Enet_LinkUp[0] && Enet_LinkUp[1]) {
      Enet_MasterWrite("stopall\n", true);
      IpAddr0Change = IpAddr1Change = 0;
      Enet_MasterWrite("startall\n", true);
    }
  } else if (IpAddr1Change && Enet_LinkUp[1]) {
    Enet_MasterWrite("stop1\n", true);
    IpAddr1Change = 0;
    Enet_MasterWrite("start1\n", true);
  } else if (IpAddr0Change && Enet_LinkUp[0]) {
    Enet_MasterWrite("stop0\n", true);
    IpAddr0Change = 0;
    Enet_MasterWrite("start0\n", true);
  } else if ((IpAddr2Change && Enet_LinkUp[2]) || (IpAddr3Change && Enet_LinkUp[3])) {
    // Both wireless ports are stopped whichever of them changed, and only one is started in this
    // call.
    Enet_MasterWrite("stop2\n", true);
    Enet_MasterWrite("stop3\n", true);
    if (IpAddr2Change) {
      IpAddr2Change = 0;
      Enet_MasterWrite("start2\n", true);
    } else {
      IpAddr3Change = 0;
      Enet_MasterWrite("start3\n", true);
    }
  }
}

// Builds the port's status word: the connection count in the low byte, flags above it. Three
// connections on a full-duplex link with speed code 1 and no recent traffic give 3 + 256 + 4096 +
// 8192 = 12547.
void StatusWord(u32 i) {
  NX_IP* ip = &Enet_IpInstance[i];
  const PortConfig& c = Dpr_Configuration[i];
  u32 sum = Egd_ConnCnt(i) + Zelan_ConnCnt(i) + Modbus_Conn_Cnt(i) + Srtp_Conn_Cnt(i) + Http_ConnCnt(i) +
            (i < 2 ? Eip_Conn_Cnt(i) : 0) + EtnVComm_Conn_Cnt(i) + Ascii_cnn_cnt(i) + EtnIo_Conn_Cnt(i);
  if (i == 0 || (i == 2 && wifiCntFlw.mode == 2)) sum += EtnEmailConnCnt();
  // Capped at 255, since a larger count would spill into the link bit, 256.
  u16 st = static_cast<u16>(sum > 255 ? 255 : sum);
  u32 v = 0;
  _nx_ip_driver_direct_command(ip, NX_LINK_GET_SPEED, &v);
  const u32 speed = v;
  if (ip->linkUp) st |= 256;
  const u32 now = Enet_Now();
  u32 txc = 0, rxc = 0;
  _nx_ip_driver_direct_command(ip, NX_LINK_GET_TX_COUNT, &txc);
  _nx_ip_driver_direct_command(ip, NX_LINK_GET_RX_COUNT, &rxc);
  // Tested for a difference, not an increase, so a counter that wraps or restarts counts as
  // traffic as well.
  if (txc != tx_packets[i]) {
    tx_packets[i] = txc;
    tx_time[i] = now;
  }
  if (rxc != rx_packets[i]) {
    rx_packets[i] = rxc;
    rx_time[i] = now;
  }
  // The activity bits stay on for less than 20 ms after the pass that saw the count change. A time
  // of 0 means that no change has been seen yet.
  if (tx_time[i] && Conn_Since(now, tx_time[i]) < 20) st |= 512;
  if (rx_time[i] && Conn_Since(now, rx_time[i]) < 20) st |= 1024;
  if (ip->netmaskError) st |= 2048;
  if (ip->linkUp && speed == 1) st |= 4096;
  u32 duplex = 0;
  _nx_ip_driver_direct_command(ip, NX_LINK_GET_DUPLEX_TYPE, &duplex);
  if (ip->linkUp && duplex) st |= 8192;
  if (ip->linkUp && speed == 2) st |= 16384;
  if (c.StatusReg >= 1024) Dpr_Set_W_Data(c.StatusReg, st);
  if (c.IdentityReg >= 1024) Dpr_Set_W_Data(c.IdentityReg, 493);
}

void PoolStats() {
  const NX_PACKET_POOL& p = EnetPacketPoolCtrl;
  // The last two words are the interface's own figures, which the query gives as 0.
  const u32 stats[6] = {p.nx_packet_pool_available, p.nx_packet_pool_empty_requests,
                        p.nx_packet_pool_empty_suspensions, p.nx_packet_pool_invalid_releases, 0, 0};
  // Written byte by byte as little-endian words; the copy below gives the registers the same 24
  // bytes.
  for (u32 k = 0; k < 6; ++k) LE_Put32(&DprMap[DPR_POOLSTATS + 4 * k], stats[k]);
  std::memcpy(&plc_reg[66], &DprMap[DPR_POOLSTATS], 24);
}

bool Exists(const char* target) { return ::access(Root_Path(target).c_str(), F_OK) == 0; }

// Restarts one port's FTP service over several passes. The first call sends the commands and
// enters `run` in prot_run_bit; later calls look for the marker file `started` and, once it
// exists, clear the request bit and release prot_run_bit. The old marker must go before the
// commands are sent, or it would end the new request at once.
void FtpRestart(u32 sr, u16 bit, u16 run, const char* started, const char* stop, const char* start) {
  if (prot_run_bit == 0) {
    {
      const SaveUnderWay storage;  // a storage wait of the pass, watched as a save is
      ::unlink(Root_Path(started).c_str());
    }
    if (MasterRuns()) {
      Enet_MasterWrite(stop, false);
      Enet_MasterWrite(start, false);
    }
    reset_flg = 1;
    prot_run_bit = run;
  } else if (Exists(started)) {
    // The register is read afresh here because other request bits may have been set since the
    // restart began.
    SR_Put(sr, static_cast<u16>(SR_Get(sr) & ~bit));
    prot_run_bit = reset_flg = 0;
  }
}

// Serves at most one request per pass, the earlier branches first: register 156 for port 0, the
// web server and e-mail, 153 for port 1. While prot_run_bit is not 0 only the branch that set it
// can go on; with 4 in it, for example, a Modbus request waits until FTP of port 0 is done.
void RestartRequests() {
  const u16 r156 = SR_Get(156), r153 = SR_Get(153);
  if ((prot_run_bit == 0 || prot_run_bit == 4) && (r156 & 8)) {
    FtpRestart(156, 8, 4, "/opt/varnel/ftp/started1.txt", "stop0\n", "start0\n");
  } else if ((prot_run_bit == 0 || prot_run_bit == 128) && (r153 & 8)) {
    FtpRestart(153, 8, 128, "/opt/varnel/ftp/started2.txt", "stop1\n", "start1\n");
  } else if (prot_run_bit == 0 && (r156 & 2)) {
    // The Modbus and EGD restarts finish within one call, so they clear their request bit directly
    // and leave prot_run_bit alone.
    Modbus_Stop(0);
    Modbus_Init(0, &EnetPacketPoolCtrl);
    SR_Put(156, static_cast<u16>(r156 & ~2));
  } else if (prot_run_bit == 0 && (r153 & 2)) {
    Modbus_Stop(1);
    Modbus_Init(1, &EnetPacketPoolCtrl);
    SR_Put(153, static_cast<u16>(r153 & ~2));
  } else if (prot_run_bit == 0 && (r156 & 1)) {
    Egd_DeInit(0);
    Egd_Init(0, &EnetPacketPoolCtrl);
    SR_Put(156, static_cast<u16>(r156 & ~1));
  } else if (prot_run_bit == 0 && (r153 & 1)) {
    Egd_DeInit(1);
    Egd_Init(1, &EnetPacketPoolCtrl);
    SR_Put(153, static_cast<u16>(r153 & ~1));
  } else if ((prot_run_bit == 0 || prot_run_bit == 8) && (r156 & 16)) {
    prot_run_bit = 8;
    // State 4 occurs twice in this restart and reset_flg tells the two apart. With the flag at 0,
    // state 4 is set to 0; when state 1 is seen, the flag goes up and the state is set to 2; the
    // next 4 ends the request.
    if (ToviaServerState == 4 && !reset_flg) {
      ToviaServerState = 0;
    } else if (ToviaServerState == 1 && !ToviaFtping) {
      reset_flg = 1;
      ToviaServerState = 2;
    } else if (ToviaServerState == 4 && reset_flg) {
      SR_Put(156, static_cast<u16>(r156 & ~16));
      prot_run_bit = reset_flg = 0;
    }
  } else if ((prot_run_bit == 0 || prot_run_bit == 16) && (r156 & 32)) {
    prot_run_bit = 16;
    // Called again on each pass until it returns non-zero; the request bit stays set until then.
    if (EtnEmailDiscnt(0)) {
      SR_Put(156, static_cast<u16>(r156 & ~32));
      prot_run_bit = 0;
    }
  }
}

// One-time setup, in order of dependence: the configuration gives the addresses, and the packet
// pool must exist before the IP instances that are handed it. Only the wired protocols are started
// here; EnetMain starts the wireless ones once a mode is known. If port 0 fails, port 1 is not
// tried.
bool FirstCall() {
  Dpr_Init();
  Dpr_Config();
  for (u32 i = 0; i < ENET_INSTANCES; ++i) EnetGetIpAddress(i);
  _nx_system_initialize();
  _nx_packet_pool_create(&EnetPacketPoolCtrl, "Packet Pool", kPayload, EnetPacketPool, kPoolBytes);
  for (u32 i = 0; i < 2; ++i) {
    _nx_ip_create(&Enet_IpInstance[i], kIfNames[i], EnetIpAddress[i], EnetNetMask[i], &EnetPacketPoolCtrl);
  }
  EnetPortScan = 2;
  WiFi_Init(&wifiCntFlw);
  for (u32 i = 2; i < 4; ++i) {
    _nx_ip_create(&Enet_IpInstance[i], kIfNames[i], EnetIpAddress[i], EnetNetMask[i], &EnetPacketPoolCtrl);
  }
  EnetPortScan = 4;
  return Protocols_Init(0) == 0 && Protocols_Init(1) == 0;
}

}  // namespace

u16 Enet_HostPort(u16 port) {
  // Asked by the servers on every pass: the environment is read once a step.
  long off;
  if (g_step.in && g_step.portOffset >= 0) {
    off = g_step.portOffset;
  } else {
    // Outside a step the offset is read on each call; within one it is kept until the StepScope
    // ends.
    off = HostPort_Offset();
    if (g_step.in) g_step.portOffset = off;
  }
  return HostPort_Apply(port, off);
}

// A null pointer brings back the default clock.
void Enet_SetClock(u32 (*ms)()) { g_clock = ms ? ms : _tx_time_get; }
// Within a step each caller gets the same time, so intervals compared during one pass agree with
// each other.
u32 Enet_Now() { return g_step.in ? g_step.now : g_clock(); }

void Enet_MasterWrite(const char* line, bool withZero) {
  if (!MasterRuns()) return;
  // "stop0\n" is sent as 6 bytes, or as 7 with its zero byte.
  const size_t n = std::strlen(line) + (withZero ? 1 : 0);
  // A script that has ended (Ctrl-C reaches the whole process group) costs the line,
  // never the controller: its broken-pipe signal is held back and dropped.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  if (::write(MasterScriptPipefd[1], line, n) < 0) {
    std::perror(withZero ? "write" : "master write errno");
    const timespec zero{};
    // Takes the pending SIGPIPE while it is still blocked; restoring the mask first would deliver
    // it and end the process. The zero timeout returns at once when the write failed for another
    // reason and no signal is pending.
    sigtimedwait(&block, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Settles address, mask, gateway and DNS server of a port, each from the first source that
// applies: a register, the node octet (address only), DHCP, the configured value. The result goes
// back into the configuration and out to the globals.
void EnetGetIpAddress(u32 i) {
  if (i >= ENET_INSTANCES) return;
  PortConfig& c = Dpr_Configuration[i];
  const u8 af = c.AddressFlags, mf = c.MoreFlags;
  // The order address, mask, gateway, DNS is shared by these three arrays, and its index is also
  // the item number given to getFromDhcp.
  const bool fromReg[4] = {(af & AF_ADDR_REG) != 0, (af & AF_MASK_REG) != 0, (af & AF_GW_REG) != 0,
                           (mf & MF_DNS_REG) != 0};
  const u32 regs[4] = {c.IpAddressReg, c.NetMaskReg, c.GatewayReg, c.DnsReg};
  u32* values[4] = {&c.IpAddress, &c.NetMask, &c.Gateway, &c.DnsServer};
  for (u32 k = 0; k < 4; ++k) {
    u32 v;
    if (fromReg[k]) {
      v = regs[k] >= 1024 ? Dpr_Get_Dw_Data(regs[k]) : 0;
      // One item taken from a register turns DHCP off for the whole port; the items after it in
      // this loop already use their configured values.
      c.DhcpOn = 0;
    } else if (k == 0 && (af & AF_NODEOCTET)) {
      v = (c.IpAddress & 0xFFFFFF00u) | DprMap[DPR_NODE];
    } else if (c.DhcpOn) {
      v = getFromDhcp(i, k);
      // While the DHCP client is in a non-zero state and has no address, the default one stands
      // in.
      if (k == 0 && v == 0 && dhcpState(i) != 0) v = kDefaultAddr;
    } else {
      v = *values[k];
    }
    // A register that is not the source of an item shows the value in use.
    if (!fromReg[k] && regs[k]) WriteReg32(regs[k], v);
    *values[k] = v;
  }
  EnetIpAddress[i] = c.IpAddress;
  EnetNetMask[i] = c.NetMask;
  EnetGateway[i] = c.Gateway;
  EnetDns[i] = c.DnsServer;
}

// Sets up the protocols of one instance. The results are OR-ed, so one failure does not keep the
// others from starting, and 0 means that all succeeded. The SRTP and EtherNet/IP flags prevent a
// second setup until Protocols_DeInit clears them.
i16 Protocols_Init(i32 instance) {
  if (instance < 0 || instance >= static_cast<i32>(ENET_INSTANCES)) return 1;
  const u32 i = static_cast<u32>(instance);
  NX_IP* ip = &Enet_IpInstance[i];
  NX_PACKET_POOL* pool = &EnetPacketPoolCtrl;
  const PortConfig& c = Dpr_Configuration[i];
  u32 v = 0;
  _nx_ip_driver_direct_command(ip, NX_LINK_GET_SPEED, &v);
  _nx_arp_enable(ip, EnetArpCache, sizeof EnetArpCache);
  _nx_icmp_enable(ip);
  _nx_igmp_enable(ip);
  _nx_udp_enable(ip);
  _nx_tcp_enable(ip);
  u32 r = Ping_Init(i, pool) | Egd_Init(i, pool) | Zelan_Init(i, pool) | Modbus_Init(i, pool);
  if ((c.ServiceFlags & SVC_SRTP) && !srtpInitCalled[i]) {
    srtpInitCalled[i] = 1;
    r |= Srtp_Init(i, pool);
  }
  r |= Http_Init(i, pool);
  if (i < 2) {
    if ((c.ServiceFlags & SVC_EIP) && !eipInitCalled[i]) {
      eipInitCalled[i] = 1;
      r |= Eip_Init(i, pool);
    }
    r |= EtnVComm_Init(i, pool);
  } else {
    r |= EtnVComm_Init(i, pool);
    // In modes other than 2, instance 2 returns here and so goes without the e-mail client.
    if (i == 2 && wifiCntFlw.mode != 2) return static_cast<i16>(r | Ascii_Init(i, pool) | EtnIo_Init(i, pool));
  }
  if (i == 0 || i == 2) r |= EtnEmailInit(i, pool);
  r |= Ascii_Init(i, pool) | EtnIo_Init(i, pool);
  if (i < 2) r |= dhcpInit(i, pool, c.DhcpOn, i);
  return static_cast<i16>(r);
}

// Clears the SRTP and EtherNet/IP flags along with closing; otherwise the next Protocols_Init
// would leave those two out.
void Protocols_DeInit(i32 instance) {
  if (instance < 0 || instance >= static_cast<i32>(ENET_INSTANCES)) return;
  const u32 i = static_cast<u32>(instance);
  Egd_DeInit(i);
  Zelan_DeInit(i);
  Modbus_DeInit(i);
  EtnVComm_DeInit(i);
  Srtp_DeInit(i);
  srtpInitCalled[i] = 0;
  Http_DeInit(i);
  if (i < 2) {
    Eip_DeInit(i);
    eipInitCalled[i] = 0;
  }
  EtnIo_DeInit(i);
  Ascii_DeInit(i);
}

// One pass of the Ethernet step. The stages depend on their order: the wireless mode decides which
// ports are walked, a new configuration is applied before any port is polled, and the status words
// are built after the polls, so they count this pass's connections.
void EnetMain(u8 sliced) {
  // 1.
  static u8 tried = 0;
  // FirstCall is tried once only. If it fails, later passes do the wireless part and return before
  // the ports.
  if (!g_initialised && !tried) {
    tried = 1;
    g_initialised = FirstCall() ? 1 : 0;
  }
  // 2.
  WiFi_Scan(&wifiCntFlw);
  if (!wifiCntFlw.configured) {
    EnetPortScan = 2;
  } else if (!wifiCntFlw.applied) {
    // Both wireless instances are closed before either is set up again, as Protocols_Init chooses
    // by the mode. `applied` keeps this from being repeated on each pass; with another mode it
    // stays 0 and the mode is looked at again next time.
    if (wifiCntFlw.mode == 1 || wifiCntFlw.mode == 2) {
      Protocols_DeInit(2);
      Protocols_DeInit(3);
      Protocols_Init(2);
      Protocols_Init(3);
      EnetPortScan = 4;
      wifiCntFlw.applied = 1;
    } else {
      EnetPortScan = 2;
    }
  }
  if (!g_initialised) return;
  // 3.
  if (LE_Get16(&DprMap[DPR_CFG_REQ]) != LE_Get16(&DprMap[DPR_CFG_ACK])) ConfigChange();
  // 4.
  const StepScope step;
  const u32 now = g_step.now;
  for (u32 i = 0; i < EnetPortScan; ++i) {
    if (Skipped(i)) continue;
    NX_IP* ip = &Enet_IpInstance[i];
    u32 dummy = 0;
    _nx_ip_driver_direct_command(ip, 0, &dummy);
    const bool up = ip->linkUp != 0;
    if (!up) {
      Enet_LinkUp[i] = 0;
      EnetLinkUpTimer[i] = 0;
    } else if (!Enet_LinkUp[i]) {
      // The link counts as up after 2000 ms without a drop seen: first seen at 5000, it is up from
      // the first pass at 7000 or later. One pass with the link down starts the wait again.
      if (EnetLinkUpTimer[i] == 0)
        EnetLinkUpTimer[i] = now ? now : 1;
      else if (Conn_Since(now, EnetLinkUpTimer[i]) >= 2000)
        Enet_LinkUp[i] = 1;
    }
    if (i >= 2) {
      if ((wifiCntFlw.mode == 2 && i == 2) || (wifiCntFlw.mode == 1 && i == 3)) EnetGetIpAddress(i);
    } else {
      Addresses(i, up);
      const PortConfig& c = Dpr_Configuration[i];
      // While the DHCP state is not 0, address, gateway and DNS are left alone, and of the port's
      // protocols only the Zelan programming link is polled.
      bool handOver = false;
      if (c.DhcpOn) {
        handOver = dhcpState(i) != 0;
      }
      if (!handOver) {
        if (up) SetIfDiffers(i);
        if (EnetGateway[i] != ip->gateway && Enet_LinkUp[i] && !wifiCntFlw.noWiredGateway &&
            (EnetGateway[i] & EnetNetMask[i]) == (EnetIpAddress[i] & EnetNetMask[i])) {
          _nx_ip_gateway_address_set(ip, EnetGateway[i]);
        }
        Dns(i);
      }
      if (handOver) {
        Zelan_Scan(i);
        continue;
      }
    }
    Zelan_Scan(i);
    Protocols(i, sliced);
  }
  // 5.
  ScriptRestarts();
  // 6.
  if (NTP_Enabled) {
    const u32 sec = static_cast<u32>(std::time(nullptr));
    // Registers 212 to 217 are rewritten only when the second has changed, not on every pass.
    if (sec != NTP_LastSysSec) {
      NTP_LastSysSec = sec;
      u16 utc[6];
      const UtcSeconds t{sec, 0};
      UtcSet(&t, utc);
      for (u32 k = 0; k < 6; ++k) SR_Put(212 + k, utc[k]);
    }
  }
  // 7.
  bool ownHttp = false;
  for (u32 i = 0; i < ENET_INSTANCES; ++i) ownHttp = ownHttp || (Dpr_Configuration[i].ServiceFlags & SVC_HTTP);
  // With no port using the controller's own HTTP server, HTTP goes to the web HMI server;
  // ConfigChange takes it back when a port asks for the own one.
  if (!ownHttp) ToviaHttp = 1;
  // 8.
  for (u32 i = 0; i < EnetPortScan; ++i) {
    if (!Skipped(i)) StatusWord(i);
  }
  PoolStats();
  // 9.
  RestartRequests();
  // 10.
  Dpr_Io_Service();
  // Runs while the StepScope is still alive, so what it calls sees this step's time and port
  // offset.
  EnetThread();
}
