"""The one error type of the host: every refusal and every failure a user can cause (a missing file or tensor, a
wrong shape, an architecture or feature the decode graph does not have) is a HostError with a one-line message."""


class HostError(Exception):
    """A one-line, user-facing error."""

    def __init__(self, message: str):
        super().__init__(" ".join(str(message).split()))
