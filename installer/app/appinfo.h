// Whether the product is installed, where its program is and which version that program carries.
#pragma once

#include <string>

class IAppInfo {
 public:
  virtual bool Load() = 0;
  virtual const std::wstring& InstalledPath() = 0;
  virtual const std::wstring& ProductVersion() = 0;
  // Product version of a file; of this program itself when the path is empty.
  virtual std::wstring GetProductVersion(const std::wstring& path) = 0;
  virtual ~IAppInfo() = default;
};

class CAppInfo : public IAppInfo {
 public:
  CAppInfo() { Load(); }

  bool Load() override;
  const std::wstring& InstalledPath() override { return installedPath_; }
  const std::wstring& ProductVersion() override { return productVersion_; }
  std::wstring GetProductVersion(const std::wstring& path) override;

  // The product's uninstall entry, read through the registry view of this process.
  static constexpr const wchar_t* kUninstallKey =
      L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{B68066D6-D1CB-4794-93E0-D7A4D3AC7FC1}_is1";

 private:
  static std::wstring RegisteredIconPath();

  std::wstring installedPath_;
  std::wstring productVersion_;
};

// Process-wide instance, made on first use; null when construction failed.
IAppInfo* AppInfoInstance();
