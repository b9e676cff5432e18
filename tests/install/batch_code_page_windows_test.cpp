// Tests for install::to_batch_code_page on Windows: the OEM code page, no look-alikes.
#include "install/install.h"

#include "install/error.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace {

TEST(BatchCodePage, WritesUmlautsInTheOemCodePage) {
  const UINT code_page = GetOEMCP();
  if (code_page != 437 && code_page != 850)
    GTEST_SKIP() << "OEM code page " << code_page << " has other bytes for umlauts";
  // u with umlaut is 0x81 in both code pages; ASCII and line ends stay as they are.
  EXPECT_EQ(install::to_batch_code_page("cd \"C:\\Quillhold B\xc3\xbcro\"\r\n"),
            "cd \"C:\\Quillhold B\x81ro\"\r\n");
}

TEST(BatchCodePage, RefusesWhatTheCodePageCannotRepresentNamingTheLine) {
  if (GetOEMCP() == CP_UTF8) GTEST_SKIP() << "the system's OEM code page is UTF-8";
  // A CJK character has no form in a European OEM code page, and a look-alike ("?") must not
  // take its place: the path would name another directory.
  try {
    install::to_batch_code_page("@echo off\r\nrobocopy \"C:\\\xe4\xb8\xad\" \"C:\\Q\"\r\n");
    ADD_FAILURE() << "encoded";
  } catch (const install::Error& failure) {
    EXPECT_NE(std::string(failure.what()).find("robocopy \"C:\\\xe4\xb8\xad\""),
              std::string::npos)
        << failure.what();
  }
  EXPECT_THROW(install::to_batch_code_page("\xff"), install::Error);
}

}  // namespace
