// GDI+ through its flat API, and owners for the GDI and GDI+ objects the window framework makes.
#pragma once

#include <windows.h>
// The build leaves COM out of windows.h; GDI+ needs its property and stream types.
#include <objidl.h>
#include <gdiplus.h>

#include "common/handles.h"

using Gdiplus::ARGB;
using Gdiplus::GpFont;
using Gdiplus::GpGraphics;
using Gdiplus::GpImage;
using Gdiplus::GpSolidFill;
using Gdiplus::GpStatus;
using Gdiplus::GpStringFormat;

struct GpGraphicsTraits : HandleTraitsBase<GpGraphics*> {
  static void Close(Handle h) { Gdiplus::DllExports::GdipDeleteGraphics(h); }
};

struct GpImageTraits : HandleTraitsBase<GpImage*> {
  static void Close(Handle h) { Gdiplus::DllExports::GdipDisposeImage(h); }
};

struct GpFontTraits : HandleTraitsBase<GpFont*> {
  static void Close(Handle h) { Gdiplus::DllExports::GdipDeleteFont(h); }
};

struct GpFontFamilyTraits : HandleTraitsBase<Gdiplus::GpFontFamily*> {
  static void Close(Handle h) { Gdiplus::DllExports::GdipDeleteFontFamily(h); }
};

struct GpSolidFillTraits : HandleTraitsBase<GpSolidFill*> {
  static void Close(Handle h) { Gdiplus::DllExports::GdipDeleteBrush(h); }
};

struct GpStringFormatTraits : HandleTraitsBase<GpStringFormat*> {
  static void Close(Handle h) { Gdiplus::DllExports::GdipDeleteStringFormat(h); }
};

// Memory device contexts (CreateCompatibleDC).
struct MemoryDcTraits : HandleTraitsBase<HDC> {
  static void Close(Handle h) { ::DeleteDC(h); }
};

// Bitmaps, brushes and the other objects DeleteObject frees.
struct GdiObjectTraits : HandleTraitsBase<HGDIOBJ> {
  static void Close(Handle h) { ::DeleteObject(h); }
};

using UniqueGraphics = ScopedHandle<GpGraphicsTraits>;
using UniqueImage = ScopedHandle<GpImageTraits>;
using UniqueFont = ScopedHandle<GpFontTraits>;
using UniqueFontFamily = ScopedHandle<GpFontFamilyTraits>;
using UniqueSolidFill = ScopedHandle<GpSolidFillTraits>;
using UniqueStringFormat = ScopedHandle<GpStringFormatTraits>;
using UniqueMemoryDc = ScopedHandle<MemoryDcTraits>;
using UniqueGdiObject = ScopedHandle<GdiObjectTraits>;
