"""Caption-image pairs for text-to-image training, with the loaders recovery finetuning uses."""

from typing import Any, List, Optional, Sequence, Tuple

import torch
from torch.utils.data import DataLoader, Dataset

# How the loaders hand out images: "normalized" in [-1, 1] (what a diffusion VAE encodes),
# "float" in [0, 1], "int" as uint8 in [0, 255].
OUTPUT_FORMATS = ("normalized", "float", "int")

_COLOURS = {
    "red": (1.0, 0.1, 0.1),
    "green": (0.1, 0.8, 0.2),
    "blue": (0.1, 0.2, 1.0),
    "yellow": (1.0, 0.9, 0.1),
    "white": (1.0, 1.0, 1.0),
    "purple": (0.6, 0.1, 0.8),
}
_SHAPES = ("square", "disc", "stripe")


class CaptionImageDataset(Dataset):
    """A list of (caption, image) pairs; images are float tensors [3, H, W] in [0, 1]."""

    def __init__(self, pairs: Sequence[Tuple[str, torch.Tensor]]) -> None:
        self.pairs = list(pairs)

    def __len__(self) -> int:
        return len(self.pairs)

    def __getitem__(self, index: int) -> Tuple[str, torch.Tensor]:
        return self.pairs[index]


def _collate(output_format: str):
    if output_format not in OUTPUT_FORMATS:
        raise ValueError(f"Unknown output format {output_format!r}; expected one of {OUTPUT_FORMATS}.")

    def collate(samples: List[Tuple[str, torch.Tensor]]) -> Tuple[List[str], torch.Tensor]:
        captions = [caption for caption, _ in samples]
        images = torch.stack([image for _, image in samples])
        if output_format == "normalized":
            images = images * 2.0 - 1.0
        elif output_format == "int":
            images = (images * 255.0).round().to(torch.uint8)
        return captions, images

    return collate


class TextToImageDataModule:
    """The training, validation and test splits of a text-to-image task.

    Every loader yields `(captions, images)` tuples: a list of caption strings and an image batch
    `[B, 3, H, W]` in the requested output format. The training loader shuffles, drawing its
    order from the generator it is given.
    """

    def __init__(
        self,
        train: Sequence[Tuple[str, torch.Tensor]],
        val: Sequence[Tuple[str, torch.Tensor]],
        test: Optional[Sequence[Tuple[str, torch.Tensor]]] = None,
    ) -> None:
        self.train_dataset = CaptionImageDataset(train)
        self.val_dataset = CaptionImageDataset(val)
        self.test_dataset = CaptionImageDataset(test if test is not None else val)

    def train_dataloader(
        self,
        batch_size: Optional[int] = 1,
        output_format: str = "normalized",
        generator: Optional[torch.Generator] = None,
        **kwargs: Any,
    ) -> DataLoader:
        return DataLoader(
            self.train_dataset,
            batch_size=batch_size or 1,
            shuffle=True,
            generator=generator,
            collate_fn=_collate(output_format),
            **kwargs,
        )

    def val_dataloader(
        self, batch_size: Optional[int] = 1, output_format: str = "normalized", **kwargs: Any
    ) -> DataLoader:
        return DataLoader(
            self.val_dataset,
            batch_size=batch_size or 1,
            shuffle=False,
            collate_fn=_collate(output_format),
            **kwargs,
        )

    def test_dataloader(
        self, batch_size: Optional[int] = 1, output_format: str = "normalized", **kwargs: Any
    ) -> DataLoader:
        return DataLoader(
            self.test_dataset,
            batch_size=batch_size or 1,
            shuffle=False,
            collate_fn=_collate(output_format),
            **kwargs,
        )

    @classmethod
    def synthetic(
        cls, num_train: int = 16, num_val: int = 4, image_size: int = 32, seed: int = 0
    ) -> "TextToImageDataModule":
        """Coloured shapes on a dark background, each with the caption that describes it.

        Made locally from `seed` alone (the global random state is not touched), for tests and
        demos that have no image dataset at hand.
        """
        generator = torch.Generator().manual_seed(seed)
        colours = list(_COLOURS)

        def sample() -> Tuple[str, torch.Tensor]:
            colour = colours[int(torch.randint(len(colours), (1,), generator=generator))]
            shape = _SHAPES[int(torch.randint(len(_SHAPES), (1,), generator=generator))]
            image = torch.full((3, image_size, image_size), 0.05)
            lo, hi = image_size // 4, 3 * image_size // 4
            ys, xs = torch.meshgrid(torch.arange(image_size), torch.arange(image_size), indexing="ij")
            if shape == "square":
                mask = (ys >= lo) & (ys < hi) & (xs >= lo) & (xs < hi)
            elif shape == "disc":
                centre = (image_size - 1) / 2
                mask = (ys - centre) ** 2 + (xs - centre) ** 2 <= (image_size / 4) ** 2
            else:
                mask = (ys >= lo) & (ys < hi)
            for channel, value in enumerate(_COLOURS[colour]):
                image[channel][mask] = value
            image += 0.02 * torch.randn(image.shape, generator=generator)
            return f"a {colour} {shape}", image.clamp(0.0, 1.0)

        train = [sample() for _ in range(num_train)]
        val = [sample() for _ in range(num_val)]
        return cls(train, val)
