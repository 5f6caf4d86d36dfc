// Builds network configuration blocks the way the programming tool lays them out.
#pragma once
#include <cstring>
#include <string>
#include <vector>

#include "comm/enet/dpr.h"

class CfgBlock {
 public:
  CfgBlock(u32 address, u32 netmask, u16 id = ETN_CONFIG_ID) : id_(id) {
    Word(0);  // identifier and length, filled by Bytes()
    Word(0);  // BlockLength
    Word(address);
    Word(netmask);
  }
  CfgBlock& Word(u32 v) {
    for (int i = 0; i < 4; ++i) b_.push_back(static_cast<u8>(v >> (8 * i)));
    return *this;
  }
  // General settings: flags, gateway, optional DNS, then (register, length) pairs.
  CfgBlock& General(u32 flags, u32 gateway, u32 dns, std::vector<std::pair<u32, u32>> regs) {
    Word(0x20000000u).Word(0).Word(flags).Word(gateway);
    if (flags & (1u << 15)) Word(dns);
    for (auto& r : regs) Word(r.first).Word(r.second);
    return Word(0);  // the word after the last field
  }
  CfgBlock& Modbus(u16 transport, u16 port, u32 inhibit) {
    return Word(0x01000000u).Word(1u << 18).Word(transport).Word(port).Word(inhibit).Word(0);
  }
  // FTP users (ftp) or HTTP login: entries of three scrambled strings, rights, continuation.
  CfgBlock& Texts(bool ftp, const std::vector<std::vector<std::string>>& entries, u8 rights = 0) {
    Word(ftp ? 0x08000000u : 0x04000000u);
    for (size_t e = 0; e < entries.size(); ++e) {
      for (const std::string& s : entries[e]) {
        const size_t start = b_.size();
        b_.push_back(static_cast<u8>(s.size()));
        for (size_t i = 0; i < s.size(); ++i) b_.push_back(static_cast<u8>(s[i] ^ kTextKey[i % 40]));
        b_.resize(start + ((s.size() + 4) & ~size_t{3}), 0);
      }
      b_.push_back(rights);
      b_.push_back(e + 1 < entries.size() ? 1 : 0);
      while (b_.size() % 4) b_.push_back(0);
    }
    return Word(0);
  }
  CfgBlock& Ntp(const std::vector<std::string>& servers) {
    Word(0x00200000u).Word(0x00010001u);
    for (u32 s = 0; s < NTP_SLOTS; ++s) {
      std::string name = s < servers.size() ? servers[s] : "";
      name.resize(NTP_SLOT, '\0');
      b_.insert(b_.end(), name.begin(), name.end());
    }
    return Word(0);
  }
  std::vector<u8> Bytes() const {
    std::vector<u8> out = b_;
    out.push_back(0);  // end of records
    out.push_back(0);
    out.push_back(0);
    out.push_back(0);
    const u32 len = static_cast<u32>(out.size() - 4);
    out[0] = static_cast<u8>(id_);
    out[1] = static_cast<u8>(id_ >> 8);
    out[2] = static_cast<u8>(len);
    out[3] = static_cast<u8>(len >> 8);
    const u32 bl = static_cast<u32>(out.size());
    std::memcpy(&out[4], &bl, 4);
    return out;
  }

 private:
  u16 id_;
  std::vector<u8> b_;
};

// Puts blocks into the I/O configuration as its block list.
void LoadIoConfig(const std::vector<std::vector<u8>>& blocks);
