"""Input for the streaming operations."""


def pieces(data: bytes, size: int) -> list[bytes]:
    """``data`` cut into chunks of ``size`` bytes (the last one may be shorter)."""
    return [data[i : i + size] for i in range(0, len(data), size)]


def chunks_then(error, *chunks):
    """Yields ``chunks``, then raises ``error``: an input that fails part-way."""
    yield from chunks
    raise error
