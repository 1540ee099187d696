// The Smart Key Library: the 15 built-in keyflows as the program ships them.
#include "smart_key_library.h"

namespace app_lib::keyflows::persistence::detail {

const std::string_view kSmartKeyLibraryText = R"json([
  {
    "id": "builtin-codex-screenshot-area",
    "name": "Codex 截图给 Agent",
    "description": "区域截图到剪贴板，等待选择完成后唤起 Codex 并粘贴给 Agent。",
    "logoId": "lucide:scan-line",
    "libraryCategories": [
      "app",
      "input"
    ],
    "builtIn": true,
    "createdAtMs": 0,
    "updatedAtMs": 0,
    "steps": [
      {
        "type": "send_system_hotkey",
        "shortcut": "Ctrl+Shift+Cmd+4"
      },
      {
        "type": "wait",
        "millis": 2500
      },
      {
        "type": "wake_app",
        "app": {
          "displayName": "Codex Desktop",
          "macosBundleId": "com.openai.codex",
          "macosAppName": "Codex",
          "windowsExe": "Codex.exe"
        },
        "timeoutMs": 2000,
        "waitMs": 250
      },
      {
        "type": "send_system_hotkey",
        "app": {
          "displayName": "Codex Desktop",
          "macosBundleId": "com.openai.codex",
          "macosAppName": "Codex",
          "windowsExe": "Codex.exe"
        },
        "shortcut": "Cmd+V",
        "timeoutMs": 1000
      }
    ]
  },
  {
    "id": "builtin-codex-switch-project",
    "name": "Codex 切换项目",
    "description": "唤起 Codex 后打开项目或文件夹选择入口，用于快速切换工作项目。",
    "logoId": "lucide:folder-open",
    "libraryCategories": [
      "app",
      "input"
    ],
    "builtIn": true,
    "createdAtMs": 0,
    "updatedAtMs": 0,
    "steps": [
      {
        "type": "wake_app",
        "app": {
          "displayName": "Codex Desktop",
          "macosBundleId": "com.openai.codex",
          "macosAppName": "Codex",
          "windowsExe": "Codex.exe"
        },
        "timeoutMs": 2000,
        "waitMs": 250
      },
      {
        "type": "send_system_hotkey",
        "app": {
          "displayName": "Codex Desktop",
          "macosBundleId": "com.openai.codex",
          "macosAppName": "Codex",
          "windowsExe": "Codex.exe"
        },
        "shortcut": "Cmd+O",
        "timeoutMs": 1000
      }
    ]
  },
  {
    "id": "builtin-codex-project-1",
    "name": "Codex 第一个项目",
    "description": "激活 Codex 后按 Command+1 切到第一个项目，可作为语音输入前置激活目标。",
    "logoId": "lucide:app-window",
    "libraryCategories": [
      "app",
      "input"
    ],
    "builtIn": true,
    "createdAtMs": 0,
    "updatedAtMs": 0,
    "steps": [
      {
        "type": "wake_app",
        "app": {
          "displayName": "Codex Desktop",
          "macosBundleId": "com.openai.codex",
          "macosAppName": "Codex",
          "windowsExe": "Codex.exe"
        },
        "timeoutMs": 2000,
        "waitMs": 250
      },
      {
        "type": "send_system_hotkey",
        "app": {
          "displayName": "Codex Desktop",
          "macosBundleId": "com.openai.codex",
          "macosAppName": "Codex",
          "windowsExe": "Codex.exe"
        },
        "shortcut": "Cmd+1",
        "timeoutMs": 1000
      },
      {
        "type": "wait",
        "millis": 150
      }
    ]
  },
  {
    "id": "builtin-codex-toggle-terminal",
    "name": "Codex 切换终端",
    "description": "如果 Codex 已在前台就切换内置终端，否则先唤起 Codex 再切换。",
    "logoId": "lucide:panel-bottom",
    "libraryCategories": [
      "app",
      "input"
    ],
    "builtIn": true,
    "createdAtMs": 0,
    "updatedAtMs": 0,
    "steps": [
      {
        "type": "if_frontmost",
        "app": {
          "displayName": "Codex Desktop",
          "macosBundleId": "com.openai.codex",
          "macosAppName": "Codex",
          "windowsExe": "Codex.exe"
        },
        "timeoutMs": 300,
        "thenSteps": [
          {
            "type": "send_system_hotkey",
            "shortcut": "Cmd+J",
            "timeoutMs": 1000
          }
        ],
        "elseSteps": [
          {
            "type": "wake_app",
            "app": {
              "displayName": "Codex Desktop",
              "macosBundleId": "com.openai.codex",
              "macosAppName": "Codex",
              "windowsExe": "Codex.exe"
            },
            "timeoutMs": 2000,
            "waitMs": 250
          },
          {
            "type": "send_system_hotkey",
            "shortcut": "Cmd+J",
            "timeoutMs": 1000
          }
        ]
      }
    ]
  },
  {
    "id": "builtin-codex-resume",
    "name": "Codex 继续会话 /resume",
    "description": "Codex CLI：输入 /resume 打开历史会话选择器。",
    "logoId": "lucide:history",
    "libraryCategories": [
      "ai",
      "text"
    ],
    "builtIn": true,
    "createdAtMs": 0,
    "updatedAtMs": 0,
    "steps": [
      {
        "type": "wake_app",
        "app": {
          "displayName": "Codex Desktop",
          "macosBundleId": "com.openai.codex",
          "macosAppName": "Codex",
          "windowsExe": "Codex.exe"
        },
        "timeoutMs": 2000,
        "waitMs": 250
      },
      {
        "type": "type_text",
        "text": "/resume"
      }
    ]
  },
  {
    "id": "builtin-codex-fork",
    "name": "Codex 分叉会话 /fork",
    "description": "Codex CLI：输入 /fork 从当前会话分叉一个新 thread。",
    "logoId": "lucide:git-fork",
    "libraryCategories": [
      "ai",
      "text"
    ],
    "builtIn": true,
    "createdAtMs": 0,
    "updatedAtMs": 0,
    "steps": [
      {
        "type": "wake_app",
        "app": {
          "displayName": "Codex Desktop",
          "macosBundleId": "com.openai.codex",
          "macosAppName": "Codex",
          "windowsExe": "Codex.exe"
        },
        "timeoutMs": 2000,
        "waitMs": 250
      },
      {
        "type": "type_text",
        "text": "/fork"
      }
    ]
  },
  {
    "id": "builtin-figma-multi-edit",
    "name": "Figma 多重编辑",
    "description": "在 Figma 内触发 multi-edit 入口并确认选择，适合 Creator Micro 风格的高频宏。",
    "logoId": "lucide:mouse-pointer-click",
    "libraryCategories": [
      "app",
      "input"
    ],
    "builtIn": true,
    "createdAtMs": 0,
    "updatedAtMs": 0,
    "steps": [
      {
        "type": "wake_app",
        "app": {
          "displayName": "Figma",
          "macosBundleId": "com.figma.Desktop",
          "macosAppName": "Figma",
          "windowsExe": "Figma.exe"
        },
        "timeoutMs": 2000,
        "waitMs": 150
      },
      {
        "type": "send_system_hotkey",
        "shortcut": "Ctrl+Alt+A",
        "timeoutMs": 1000
      },
      {
        "type": "wait",
        "millis": 120
      },
      {
        "type": "key_event",
        "key": "Enter",
        "event": "tap"
      }
    ]
  },
  {
    "id": "builtin-framer-publish-flow",
    "name": "Framer 发布流程",
    "description": "在 Framer 内打开命令菜单、输入 publish 并确认，减少发布入口查找成本。",
    "logoId": "lucide:send",
    "libraryCategories": [
      "app",
      "input"
    ],
    "builtIn": true,
    "createdAtMs": 0,
    "updatedAtMs": 0,
    "steps": [
      {
        "type": "wake_app",
        "app": {
          "displayName": "Framer",
          "macosBundleId": "com.framer.desktop",
          "macosAppName": "Framer",
          "windowsExe": "Framer.exe"
        },
        "timeoutMs": 2000,
        "waitMs": 150
      },
      {
        "type": "send_system_hotkey",
        "shortcut": "Cmd+K",
        "timeoutMs": 1000
      },
      {
        "type": "wait",
        "millis": 180
      },
      {
        "type": "type_text",
        "text": "publish"
      },
      {
        "type": "wait",
        "millis": 120
      },
      {
        "type": "key_event",
        "key": "Enter",
        "event": "tap"
      }
    ]
  },
  {
    "id": "builtin-notion-todo-block",
    "name": "Notion To-do Block",
    "description": "在 Notion 内打开 slash menu、输入 todo 并确认创建待办 block。",
    "logoId": "lucide:list-checks",
    "libraryCategories": [
      "app",
      "text"
    ],
    "builtIn": true,
    "createdAtMs": 0,
    "updatedAtMs": 0,
    "steps": [
      {
        "type": "wake_app",
        "app": {
          "displayName": "Notion",
          "macosBundleId": "notion.id",
          "macosAppName": "Notion",
          "windowsExe": "Notion.exe"
        },
        "timeoutMs": 2000,
        "waitMs": 150
      },
      {
        "type": "type_text",
        "text": "/todo"
      },
      {
        "type": "wait",
        "millis": 120
      },
      {
        "type": "key_event",
        "key": "Enter",
        "event": "tap"
      }
    ]
  },
  {
    "id": "builtin-ai-status",
    "name": "AI 状态 /status",
    "description": "系统智能按键：在 Codex 或 Claude Code 输入状态 slash command，不自动提交。",
    "logoId": "lucide:activity",
    "libraryCategories": [
      "ai",
      "text"
    ],
    "builtIn": true,
    "createdAtMs": 0,
    "updatedAtMs": 0,
    "steps": [
      {
        "type": "type_text",
        "text": "/status"
      }
    ]
  },
  {
    "id": "builtin-ai-goal",
    "name": "AI 目标 /goal",
    "description": "系统智能按键：输入 Codex 或 Claude Code 的目标命令前缀，等待用户补充目标。",
    "logoId": "lucide:target",
    "libraryCategories": [
      "ai",
      "text"
    ],
    "builtIn": true,
    "createdAtMs": 0,
    "updatedAtMs": 0,
    "steps": [
      {
        "type": "type_text",
        "text": "/goal "
      }
    ]
  },
  {
    "id": "builtin-ai-plan",
    "name": "Codex 计划 /plan",
    "description": "激活 Codex 第一个项目，并把 /plan 作为最终语音投递前缀。",
    "logoId": "lucide:clipboard-check",
    "libraryCategories": [
      "ai",
      "text"
    ],
    "builtIn": true,
    "createdAtMs": 0,
    "updatedAtMs": 0,
    "steps": [
      {
        "type": "wake_app",
        "app": {
          "displayName": "Codex Desktop",
          "macosBundleId": "com.openai.codex",
          "macosAppName": "Codex",
          "windowsExe": "Codex.exe"
        },
        "timeoutMs": 2000,
        "waitMs": 250
      },
      {
        "type": "send_system_hotkey",
        "app": {
          "displayName": "Codex Desktop",
          "macosBundleId": "com.openai.codex",
          "macosAppName": "Codex",
          "windowsExe": "Codex.exe"
        },
        "shortcut": "Cmd+1",
        "timeoutMs": 1000
      },
      {
        "type": "wait",
        "millis": 150
      },
      {
        "type": "delivery_text_prefix",
        "text": "/plan "
      }
    ]
  },
  {
    "id": "builtin-ai-review",
    "name": "AI Review /review",
    "description": "系统智能按键：输入 Codex/Claude Code review 命令，用于检查当前改动或 PR。",
    "logoId": "lucide:file-search",
    "libraryCategories": [
      "ai",
      "text"
    ],
    "builtIn": true,
    "createdAtMs": 0,
    "updatedAtMs": 0,
    "steps": [
      {
        "type": "type_text",
        "text": "/review"
      }
    ]
  },
  {
    "id": "builtin-ai-compact",
    "name": "AI Compact /compact",
    "description": "系统智能按键：输入上下文压缩命令，用于长会话整理。",
    "logoId": "lucide:minimize-2",
    "libraryCategories": [
      "ai",
      "text"
    ],
    "builtIn": true,
    "createdAtMs": 0,
    "updatedAtMs": 0,
    "steps": [
      {
        "type": "type_text",
        "text": "/compact"
      }
    ]
  },
  {
    "id": "builtin-ai-permissions",
    "name": "AI 权限 /permissions",
    "description": "系统智能按键：输入权限设置命令，用于调整 Agent 执行规则。",
    "logoId": "lucide:shield-check",
    "libraryCategories": [
      "ai",
      "text"
    ],
    "builtIn": true,
    "createdAtMs": 0,
    "updatedAtMs": 0,
    "steps": [
      {
        "type": "type_text",
        "text": "/permissions"
      }
    ]
  }
])json";

}  // namespace app_lib::keyflows::persistence::detail
