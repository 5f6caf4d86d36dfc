// The SNMP hook with a stand-in agent library ("libt5snmp.so" built with the tests).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "iec/runtime/t5rt.h"
#include "iec_fixture.h"

namespace {

std::string Query(u32 instance) {
  void* lib = dlopen(SNMPLIB, RTLD_NOW | RTLD_NOLOAD);
  if (!lib) return "not loaded";
  using Fn = const char* (*)(unsigned);
  const auto q = reinterpret_cast<Fn>(dlsym(lib, "TestAgent_Query"));
  const std::string out = q ? q(instance) : "no query";
  dlclose(lib);
  return out;
}

TEST(SnmpHook, TheAgentStartsWithItsFolderAndAsksAboutTheRunningApplication) {
  T5RT_SetLibrary("/nonexistent/libt5snmp.so");
  EXPECT_EQ(T5RT_LoadSnmp("arg", "mib"), 0u);
  T5RT_SetLibrary(SNMPLIB);
  T5RT_SetDB(nullptr);
  ASSERT_EQ(T5RT_LoadSnmp("-p 1161", "/mnt/cfg/mib"), 1u);
  EXPECT_EQ(Query(T5RT_INSTANCE), "/mnt/cfg/mib|-p 1161|1|1=0;2=0;3=0;4=0;5=0;6=;7=;8x;");
  BuiltDB a(Assemble(kSmallApp));
  ASSERT_EQ(a.result, 0u);
  T5RT_SetDB(a.p());
  EXPECT_EQ(Query(T5RT_INSTANCE), "/mnt/cfg/mib|-p 1161|1|1=1;2=1;3=0;4=0;5=0;6=Small;7=0;8x;");
  EXPECT_EQ(Query(T5RT_INSTANCE + 1), "/mnt/cfg/mib|-p 1161|1|1x;2x;3x;4x;5x;6x;7x;8x;");  // another instance
  T5RT_SetDB(nullptr);
  EXPECT_EQ(T5RT_UnloadSnmp(), 1u);
  // The agent was stopped (the loader may keep a library with unique symbols mapped).
  const std::string after = Query(T5RT_INSTANCE);
  EXPECT_TRUE(after == "not loaded" || after.find("|-p 1161|0|") != std::string::npos) << after;
  T5RT_SetLibrary(nullptr);
}

}  // namespace
