// The demo's "Simulated unit" window on Windows: steers the simulated unit
// behind the main window (plug, pull, version, the faults), as the Linux
// demo's window does. A modeless dialog on the UI thread, which the main
// dialog's modal loop serves too; its keyboard (Tab, the arrows, Enter)
// through a message filter on that loop, which takes only the main
// dialog's own keys to the main dialog.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <functional>
#include <memory>

#include "app/sim_steering.h"

class CSimControlWnd {
public:
    // Creates the window, hidden until Show(); the unit is plugged in
    // `plugDelayMs` after that.
    CSimControlWnd(std::shared_ptr<qv::sim::SimulatedUnit> unit, UINT plugDelayMs);
    ~CSimControlWnd();
    CSimControlWnd(const CSimControlWnd&) = delete;
    CSimControlWnd& operator=(const CSimControlWnd&) = delete;

    // Shows the window and starts the plug-in timer; at the plug-in it
    // moves beside the main window.
    void Show(std::function<HWND()> mainWindow);

private:
    static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK MessageFilter(int code, WPARAM wParam, LPARAM lParam);
    INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void FillFaultList();
    void OnCommand(WORD id);
    void OnTimer(UINT_PTR id);
    void RefreshState();
    void PlaceBesideMainWindow();

    SimSteering m_steering;
    const UINT m_plugDelayMs;
    HWND m_hWnd = nullptr;
    HHOOK m_filter = nullptr;
    std::function<HWND()> m_mainWindow;
};
