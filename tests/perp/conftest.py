"""Fixtures of the PERP and text-to-image finetuning tests: the tiny training SD pipeline and
synthetic caption-image data."""

import copy

import pytest


@pytest.fixture(scope="session")
def training_sd_pipe(tmp_path_factory):
    """The session's tiny training pipeline; tests take copies (`training_sd`)."""
    from fixtures.tiny_sd_training import build_training_sd_pipeline

    return build_training_sd_pipeline(tokenizer_dir=str(tmp_path_factory.mktemp("clip_tok")))


@pytest.fixture
def training_sd(training_sd_pipe):
    return copy.deepcopy(training_sd_pipe)


@pytest.fixture(scope="session")
def image_data():
    from ostrel.data.text_to_image import TextToImageDataModule

    return TextToImageDataModule.synthetic(num_train=8, num_val=4, image_size=32, seed=0)
