import toast, { ToastBar, Toaster } from "react-hot-toast";
import { CircleCheck, CircleX } from "lucide-react";

const DURATION = 3000;

export function notifySuccess(message: string) {
  toast.success(message, {
    icon: <CircleCheck size={18} strokeWidth={1.5} className="toast-icon toast-icon-success" />,
  });
}

export function notifyError(message: string) {
  toast.error(message, {
    icon: <CircleX size={18} strokeWidth={1.5} color="red" className="toast-icon" />,
  });
}

// The notification area: bottom left, 15 px from the edges, every toast 3 s.
export function Notifications() {
  return (
    <Toaster
      position="bottom-left"
      gutter={8}
      containerStyle={{ left: 15, bottom: 15, top: 15, right: 15 }}
      toastOptions={{ duration: DURATION, className: "toast" }}
    >
      {(t) => (
        <ToastBar
          toast={t}
          style={{
            ...t.style,
            transform: "none",
            animation: t.visible
              ? "toast-slide-in 0.4s var(--ease-out-strong)"
              : "toast-slide-out 0.4s var(--ease-in-strong) forwards",
          }}
        />
      )}
    </Toaster>
  );
}
